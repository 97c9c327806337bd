// The process's source of random numbers.
//
// CRandomizer draws from the system's cryptographically strong generator (getrandom). It serves
// the TLS sessions, the secure sessions' key material and the web session cookies, so a
// replacement randomizer, when one is installed, is what GetActiveRandomizer hands out (tests use
// this for repeatable runs).
//
// Threads: any thread may draw. Each thread keeps its own buffer of generator output, filled on
// first use or by Seed. Install or remove the replacement while no other thread draws through it;
// the replacement must outlive its installation.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvx
{

class IRandomizer
{
public:
    // A uniformly distributed value from 0 to 32,767.
    virtual int32_t Random() = 0;
    // Now in whole seconds since 1970-01-01 UTC.
    virtual int64_t GetSeedValue() = 0;
    // The value unchanged.
    virtual int32_t TransformValue(int32_t iValue) = 0;

protected:
    virtual ~IRandomizer() = default;
};

class CRandomizer : public IRandomizer
{
public:
    // The process-wide instance, made on first use.
    static CRandomizer* GetInstance();
    // The replacement when one is installed, else the instance.
    static IRandomizer* GetActiveRandomizer();

    int32_t Random() override;
    int64_t GetSeedValue() override;
    int32_t TransformValue(int32_t iValue) override;

    // Prepares the calling thread's generator: drops what the thread had buffered and refills it.
    void Seed();

    // Installs (or, with null, removes) the replacement randomizer; gives the previous one.
    IRandomizer* SetReplacement(IRandomizer* pReplacement);

private:
    CRandomizer() = default;
    ~CRandomizer() override = default;
    friend struct SRandomizerHolder;

    std::atomic<IRandomizer*> m_pReplacement{nullptr};
};

} // namespace tvx
