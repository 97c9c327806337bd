// Per-thread trace frames.
//
// Every engine method of substance opens a frame (TVX_STATE_SCOPE) when it starts; the frame is
// left on every way out by its guard. Frames form one chain per thread, innermost last, rooted in
// the state-report library's per-thread storage, whose first word is the innermost frame. A method
// may attach named variables (TVX_STATE_VARIABLE) that the thread state report renders.
//
// Threads: each thread touches only its own chain. Other threads may read a chain for a report, so
// a frame or variable is completely filled before it is linked in. Entering and leaving a frame
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

// Type codes of registered variables; they choose how the renderer writes the value.
enum EStateVariableType : uint32_t
{
    esvtEnumeration = 0, // 32-bit value as hex
    esvtPointer = 1,     // pointer; "(BAD)" when it points at unreadable memory
    esvtInt32 = 2,       // signed decimal with thousands separators
    esvtUInt32 = 3,      // as hex
    esvtBitSet32 = 4,    // 32 binary digits
    esvtText = 5,        // pointer to 8-bit text
    esvtBoolean = 6,     // one byte
    esvtWideText = 7,    // pointer to wide text, rendered as UTF-8
    esvtInt64 = 8,       // signed decimal with thousands separators
    esvtByte = 9,        // 2 hex digits
    esvtInt16 = 10,      // signed decimal with thousands separators
    esvtUInt16 = 11,     // 4 hex digits
};

struct SStateVariable
{
    const char* m_szName;
    const void* m_pAddress;
    uint32_t m_uiTypeCode;
    SStateVariable* m_pNext;
};

struct SStateScope
{
    const char* m_szTag;
    SStateVariable* m_pFirstVariable;
    SStateVariable* m_pLastVariable;
    SStateScope* m_pParent;
    SStateScope* m_pChild;
    // The thread's frame storage while the frame is open; null once it has been left.
    void** m_ppStorage;
};

void InitStateScope(SStateScope* pScope, const char* szTag, SStateScope* pParent);
void EnterStateScope(SStateScope* pScope, const char* szTag);
void LeaveStateScope(SStateScope* pScope);
SStateScope* UnlinkStateScope(SStateScope* pScope);
void AddStateVariable(SStateVariable* pVariable, const char* szName, const void* pAddress,
                      uint32_t uiTypeCode);
void AppendStateVariable(SStateScope* pScope, SStateVariable* pVariable);

// The calling thread's innermost frame, or null.
SStateScope* GetCurrentStateScope();

// Renders the chain from pScope outward into pBuffer (no terminating zero); returns the bytes
// written, never more than iSize. Never faults on bad memory.
int WriteStateScopes(const SStateScope* pScope, char* pBuffer, int iSize);

// True when the iSize bytes at pAddress can be read by the process.
bool IsReadableMemory(const void* pAddress, size_t iSize);

char NibbleToHexChar(unsigned int uiValue);

// Opens a frame on construction and leaves it on destruction, so that every way out leaves it.
class CStateScopeGuard
{
public:
    explicit CStateScopeGuard(const char* szTag) { EnterStateScope(&m_Scope, szTag); }
    ~CStateScopeGuard() { LeaveStateScope(&m_Scope); }
    CStateScopeGuard(const CStateScopeGuard&) = delete;
    CStateScopeGuard& operator=(const CStateScopeGuard&) = delete;

    SStateScope* GetScope() { return &m_Scope; }

private:
    SStateScope m_Scope;
};

// Registers a variable in a frame; the variable record lives as long as the registrar.
class CStateVariableRegistrar
{
public:
    CStateVariableRegistrar(CStateScopeGuard& Guard, const char* szName, const void* pAddress,
                            uint32_t uiTypeCode)
    {
        AddStateVariable(&m_Variable, szName, pAddress, uiTypeCode);
        AppendStateVariable(Guard.GetScope(), &m_Variable);
    }
    CStateVariableRegistrar(const CStateVariableRegistrar&) = delete;
    CStateVariableRegistrar& operator=(const CStateVariableRegistrar&) = delete;

private:
    SStateVariable m_Variable;
};

} // namespace tvx

#define TVX_STATE_CONCAT_INNER(a, b) a##b
#define TVX_STATE_CONCAT(a, b) TVX_STATE_CONCAT_INNER(a, b)

// Opens the trace frame of the enclosing block: TVX_STATE_SCOPE("SCH::Poll");
#define TVX_STATE_SCOPE(tag) ::tvx::CStateScopeGuard tvxStateScope_(tag)

// Registers a variable of the enclosing frame by its own name: TVX_STATE_VARIABLE(szStage, tvx::esvtText);
#define TVX_STATE_VARIABLE(variable, code)                                                                   \
    ::tvx::CStateVariableRegistrar TVX_STATE_CONCAT(tvxStateVariable_, __LINE__)(tvxStateScope_, #variable,  \
                                                                                 &(variable), (code))
