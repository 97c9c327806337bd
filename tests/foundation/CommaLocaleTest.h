// A test fixture whose tests run with a decimal-comma locale on their thread (built by localedef
// into a temporary folder from a definition of its number category alone, so no locale of the
// machine is assumed); tests are skipped when localedef cannot build it.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>

#include <gtest/gtest.h>

// glibc keeps the LOCPATH list of a newlocale call for good; the leak checker is told so.
#if defined(__SANITIZE_ADDRESS__)
#define TVX_TEST_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_TEST_HAS_LSAN 1
#endif
#endif
#ifdef TVX_TEST_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tvx::test
{

// A locale whose decimal point is a comma, built into a temporary folder from a definition of its
// number category alone (no locale of the machine is assumed).
class CCommaLocaleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char Folder[] = "/tmp/tvx_locale_XXXXXX";
        if (mkdtemp(Folder) == nullptr)
        {
            return;
        }
        s_sFolder = Folder;
        FILE* pDefinition = fopen((s_sFolder + "/comma").c_str(), "w");
        if (pDefinition == nullptr)
        {
            return;
        }
        fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\nEND LC_NUMERIC\n",
              pDefinition);
        fclose(pDefinition);
        // localedef warns about the categories left out and says so in its exit code; the result is
        // checked below instead.
        const std::string sCommand =
            "localedef -c -i " + s_sFolder + "/comma -f UTF-8 " + s_sFolder + "/comma.UTF-8 >/dev/null 2>&1";
        [[maybe_unused]] const int iIgnored = std::system(sCommand.c_str());
        setenv("LOCPATH", s_sFolder.c_str(), 1);
#ifdef TVX_TEST_HAS_LSAN
        __lsan_disable();
#endif
        s_Comma = newlocale(LC_NUMERIC_MASK, "comma.UTF-8", static_cast<locale_t>(nullptr));
#ifdef TVX_TEST_HAS_LSAN
        __lsan_enable();
#endif
        unsetenv("LOCPATH");
    }
    static void TearDownTestSuite()
    {
        if (s_Comma != static_cast<locale_t>(nullptr))
        {
            freelocale(s_Comma);
        }
        if (!s_sFolder.empty())
        {
            std::system(("rm -rf " + s_sFolder).c_str());
        }
    }
    void SetUp() override
    {
        if (s_Comma == static_cast<locale_t>(nullptr))
        {
            GTEST_SKIP() << "localedef could not build the test locale";
        }
        m_Previous = uselocale(s_Comma);
        char Probe[16];
        snprintf(Probe, sizeof(Probe), "%.2f", 1.5);
        ASSERT_STREQ(Probe, "1,50") << "the test locale does not use a decimal comma";
    }
    void TearDown() override
    {
        if (m_Previous != static_cast<locale_t>(nullptr))
        {
            uselocale(m_Previous);
        }
    }

    static inline std::string s_sFolder;
    static inline locale_t s_Comma = static_cast<locale_t>(nullptr);
    locale_t m_Previous = static_cast<locale_t>(nullptr);
};

} // namespace tvx::test
