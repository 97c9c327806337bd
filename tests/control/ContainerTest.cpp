/*
 * Drives the container program from outside, as a shell command, and judges it by its exit status
 * and printed text. The tests write a script of container commands into the test's folder, run it
 * against the control's module, and compare the transcript. Separate runs share nothing but files
 * in that folder: the registration made by one run is what lets a later one create the control, so
 * register must come before run. Side effects are then read back from those files, such as the
 * saved property bag or the control's log.
 */
#include <array>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "desktop/com/PropertyBagFile.h"
#include "tests/control/ControlTestSupport.h"

namespace tvx
{

using test::CControlTest;

namespace TVX_FILE_LOCAL
{

// Runs the container with the test's registry and configuration folder; gives its exit status and
// what it printed.
int RunContainer(const std::string& Arguments, std::string& Output, const std::string& Environment = "")
{
    // The string goes through a shell, so callers quote paths that may hold spaces, and
    // Environment must end with a space because the program's path follows it directly. popen
    // captures standard output only; "2>&1" brings standard error into the same text, which is why
    // exact comparisons also prove that nothing else was printed.
    FILE* pPipe =
        popen((Environment + std::string(TVX_CONTAINER_PATH) + " " + Arguments + " 2>&1").c_str(), "r");
    // -1 lies outside the 0 to 255 a process can exit with, so no expected status can match it by
    // accident.
    if (pPipe == nullptr)
        return -1;
    std::array<char, 4096> Buffer;
    size_t iRead;
    Output.clear();
    // Reads to the end of the output before pclose, since a child with a full pipe would otherwise
    // wait for a reader. The length is passed because fread does not terminate the buffer.
    while ((iRead = fread(Buffer.data(), 1, Buffer.size(), pPipe)) > 0)
        Output.append(Buffer.data(), iRead);
    const int iStatus = pclose(pPipe);
    // pclose gives a wait status and not the exit code: an exit with 1 arrives as 256 on Linux and
    // has to be unpacked. An end by signal, or a failed pclose, becomes -1.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

void WriteFile(const std::string& Path, const std::string& Content)
{
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // container is started to read it. An existing file is truncated, which lets one test reuse
    // the name "script".
    std::ofstream(Path, std::ios::binary) << Content;
}

TEST_F(CControlTest, TheContainerPlacesTheRegisteredControl)
{
    const std::string Registry = "--registry " + (m_Folder / "registry");
    std::string Output;
    // ASSERT and not EXPECT: without the registration the later runs could not create the control,
    // and their failures would only hide this one.
    ASSERT_EQ(0, RunContainer(Registry + " register " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    EXPECT_EQ("register 0x00000000\n", Output);

    // After the header each line is name=type:value. The version 65536 is 0x10000, with 1 in the
    // high word.
    WriteFile(m_Folder / "in.bag",
              "TVXPropertyBag 1\n_Version=I4:65536\nUserName=BSTR:viewer\nDeviceID=I4:21\n");
    // The comment line must print nothing. Pixel 39 29 is the last one of a 40 by 30 window, so
    // the two pixels check opposite corners, and the second show checks that a hidden control can
    // be shown again.
    WriteFile(m_Folder / "script", "# a container session\n"
                                   "load " +
                                       (m_Folder / "in.bag") +
                                       "\n"
                                       "show 40 30\n"
                                       "pump 0\n"
                                       "pixel 0 0\n"
                                       "pixel 39 29\n"
                                       "hide\n"
                                       "show 40 30\n"
                                       "pages\n"
                                       "save " +
                                       (m_Folder / "out.bag") + "\n");
    ASSERT_EQ(0,
              RunContainer(Registry + " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 " + (m_Folder / "script"),
                           Output))
        << Output;
    // "create" and "unload" are printed around the script's own commands. "pages" prints one line
    // for each page and then the count.
    EXPECT_EQ(
        "create 0x00000000\n"
        "load 0x00000000\n"
        "show 0x00000000\n"
        "pump done\n"
        "pixel 0000FF\n"
        "pixel 0000FF\n"
        "hide 0x00000000\n"
        "show 0x00000000\n"
        "page {44C9B06C-81D6-4BB0-B787-0F9A0FBF0493} \"General\" 250x62 \"TODO: Place controls to manipulate "
        "properties of TVX_ActiveX_Control Control on this dialog.\"\n"
        "pages 1\n"
        "save 0x00000000\n"
        "unload yes\n",
        Output);
    // The bag is given up through Release, not delete.
    auto* pBag = new CPropertyBagFile();
    std::string Reason;
    ASSERT_TRUE(pBag->Load(m_Folder / "out.bag", &Reason)) << Reason;
    // The stored form is the type and value as the file spells them. These two values came in
    // through in.bag, so finding them here shows that they went through the control's load and
    // save.
    EXPECT_EQ("I4:21", pBag->GetStoredForm(L"DeviceID"));
    EXPECT_EQ("BSTR:viewer", pBag->GetStoredForm(L"UserName"));
    // No password: stored as the empty text, which needs no key.
    EXPECT_EQ("BSTR:", pBag->GetStoredForm(L"Password"));
    pBag->Release();

    // Members are called by dispatch id; an unknown one is reported and the exit status says so.
    WriteFile(m_Folder / "script", "invoke 999 method I4:1 BSTR:x\nfrobnicate\n");
    EXPECT_EQ(1,
              RunContainer(Registry + " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 " + (m_Folder / "script"),
                           Output));
    // 0x80020003 is the standard "member not found". The second line shows that a failed command
    // does not end the script: it runs on and only the exit status keeps the failure.
    EXPECT_EQ("create 0x00000000\ninvoke 0x80020003 EMPTY\nfrobnicate unknown command\nunload yes\n", Output);

    ASSERT_EQ(0, RunContainer(Registry + " unregister " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    // The empty script leaves nothing else to fail, so the status 1 comes from the missing
    // registration.
    EXPECT_EQ(1, RunContainer(Registry + " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 /dev/null", Output));
    EXPECT_NE(std::string::npos, Output.find("is not registered"));
}

// Texts and paths hold spaces when quoted as a shell quotes them; --help lists the script commands
// and the dispatch ids; a failed save or load prints the control's reason beside its HRESULT
// (without a configuration folder the password has no key) and --log gives the control's lines a
// file.
TEST_F(CControlTest, TheContainerTakesQuotedWordsListsItsCommandsAndLogsWhy)
{
    std::string Output;
    ASSERT_EQ(0, RunContainer("--help", Output));
    for (const char* szLine :
         {"  invoke <dispid> method|get|put", "   12 property DeviceID\n", "   39 method   SetLiveMode\n"})
        EXPECT_NE(std::string::npos, Output.find(szLine)) << szLine;

    const std::string Registry = "--registry " + (m_Folder / "registry");
    ASSERT_EQ(0, RunContainer(Registry + " register " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    ASSERT_EQ(0, std::system(("mkdir '" + (m_Folder / "my folder") + "'").c_str()));
    // 131072 is 0x20000, a higher version than the 0x10000 the control loads in the first test.
    WriteFile(m_Folder / "later.bag", "TVXPropertyBag 1\n_Version=I4:131072\n");
    WriteFile(m_Folder / "protected.bag", "TVXPropertyBag 1\n_Version=I4:65536\nPassword=BSTR:TVXP1:AAAA\n");
    // Three ways of quoting: double quotes, single quotes, and a word pieced together, where \'
    // gives an apostrophe and ' a ' keeps its spaces, so the value reads back as "it's a test".
    // The first save comes before the password is set and succeeds; the second comes after and
    // fails. The last line leaves its quote open on purpose.
    WriteFile(m_Folder / "script", "invoke 14 put \"BSTR:Front door\"\n"
                                   "invoke 14 get\n"
                                   "invoke 14 put BSTR:it\\'s' a 'test\n"
                                   "invoke 14 get\n"
                                   "save '" +
                                       (m_Folder / "my folder/out.bag") +
                                       "'\n"
                                       "invoke 15 put BSTR:secret\n"
                                       "save \"" +
                                       (m_Folder / "my folder/out2.bag") +
                                       "\"\n"
                                       "load " +
                                       (m_Folder / "later.bag") + "\nload " + (m_Folder / "protected.bag") +
                                       "\n"
                                       "invoke 14 put \"BSTR:open\n");
    const std::string Log = m_Folder / "control.log";
    EXPECT_EQ(1,
              RunContainer("--log '" + Log + "' " + Registry +
                               " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 '" + (m_Folder / "script") + "'",
                           Output, "env -u HOME -u XDG_CONFIG_HOME "));
    // 0x80004005 is the general failure and 0x80070005 access denied. The line with the open quote
    // gives no HRESULT, as it is rejected before any call.
    EXPECT_EQ("create 0x00000000\n"
              "invoke 0x00000000 EMPTY\n"
              "invoke 0x00000000 BSTR:Front door\n"
              "invoke 0x00000000 EMPTY\n"
              "invoke 0x00000000 BSTR:it's a test\n"
              "save 0x00000000\n"
              "invoke 0x00000000 EMPTY\n"
              "save 0x80004005 The password was not saved: no configuration folder\n"
              "load 0x80004005 Properties of version 0x20000 are not read\n"
              "load 0x80070005 The stored password was not loaded: not a protected text\n"
              "invoke bad quoting\n"
              "unload yes\n",
              Output);
    std::ifstream File(Log);
    // The extra parentheses around the first iterator keep the compiler from taking this line for
    // a function declaration.
    const std::string Logged((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, Logged.find("The password was not saved: ")) << Logged;
    // The log may say why the password was not saved but must not contain the password itself.
    EXPECT_EQ(std::string::npos, Logged.find("secret"));
}

// The container's script calls the control's members by dispatch id through the loaded module.
TEST_F(CControlTest, TheContainerCallsTheDispatchMembers)
{
    const std::string Registry = "--registry " + (m_Folder / "registry");
    std::string Output;
    ASSERT_EQ(0, RunContainer(Registry + " register " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    WriteFile(m_Folder / "script", "invoke 78 get\n"
                                   "invoke 78 put I4:5\n"
                                   "invoke 78 get\n"
                                   "invoke 12 put I4:21\n"
                                   "invoke 12 get\n"
                                   "invoke 14 put BSTR:viewer\n"
                                   "invoke 14 get\n"
                                   "invoke 73 method I4:-1\n"
                                   "invoke 75 method I4:21\n"
                                   "invoke 50 method I4:250\n"
                                   "invoke 77 method\n"
                                   "invoke -552 method\n"
                                   "invoke 31 method\n"
                                   "invoke 60 put I4:3\n");
    // The last call writes a read-only property: the script reports it and fails.
    EXPECT_EQ(1,
              RunContainer(Registry + " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 " + (m_Folder / "script"),
                           Output));
    // The put to 78 reports success yet changes nothing: both gets give 117506048, which is
    // 0x07010000. The box line stands before the result of invoke -552 because it is printed
    // during the call. 0x800A017F carries error 383, the standard control error for setting a
    // read-only property.
    EXPECT_EQ(
        "create 0x00000000\n"
        "invoke 0x00000000 I4:117506048\n"
        "invoke 0x00000000 EMPTY\n"
        "invoke 0x00000000 I4:117506048\n"
        "invoke 0x00000000 EMPTY\n"
        "invoke 0x00000000 I4:21\n"
        "invoke 0x00000000 EMPTY\n"
        "invoke 0x00000000 BSTR:viewer\n"
        "invoke 0x00000000 BSTR:\n"
        "invoke 0x00000000 BSTR:\n"
        "invoke 0x00000000 I4:0\n"
        "invoke 0x00000000 I8:-1\n"
        "box \"About TVX_ActiveX_Control Control\" TVX_ActiveX_Control Control, Version 1.0 / Viewer and "
        "commander of Talvex capture devices\n"
        "invoke 0x00000000 EMPTY\n"
        "invoke 0x00000000 EMPTY\n"
        "invoke 0x800A017F EMPTY\n"
        "unload yes\n",
        Output);
}

// The container hands the control the server role's certificate and key files; the control loads
// them, and refuses a key file that group or others may read, or one without the other, as its
// log says.
TEST_F(CControlTest, TheContainerHandsTheControlItsTlsIdentity)
{
    const std::string Certificate = m_Folder / "tls.pem";
    const std::string Key = m_Folder / "tls.key";
    // -nodes leaves the key without a passphrase, so it can be loaded without a prompt.
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + Key + "' -out '" +
                              Certificate + "' -subj /CN=localhost -days 2 >/dev/null 2>&1")
                                 .c_str()));
    const std::string Registry = "--registry " + (m_Folder / "registry");
    std::string Output;
    ASSERT_EQ(0, RunContainer(Registry + " register " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    struct SCase
    {
        const char* m_szName;
        // Set on the key file before the run, even where the options do not name the key.
        mode_t m_KeyMode;
        std::string m_Options;
        std::string m_Logged;
    };
    // 0640 and 0604 each add a single read bit to 0600, so group and others are tested apart. The
    // last case keeps 0600, so that only the missing key option can cause the refusal.
    const SCase Cases[] = {
        {"owner only", 0600, "--tls-cert '" + Certificate + "' --tls-key '" + Key + "'",
         "TLS server identity loaded from " + Certificate},
        {"group may read", 0640, "--tls-cert '" + Certificate + "' --tls-key '" + Key + "'",
         "open to other users"},
        {"others may read", 0604, "--tls-cert '" + Certificate + "' --tls-key '" + Key + "'",
         "open to other users"},
        {"certificate alone", 0600, "--tls-cert '" + Certificate + "'", "go together"},
    };
    const std::string Log = m_Folder / "control.log";
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        ASSERT_EQ(0, chmod(Key.c_str(), Case.m_KeyMode));
        // The cases share one log path; removing the file keeps an earlier case's lines from
        // satisfying this one.
        std::remove(Log.c_str());
        // A refused identity is still exit status 0: the refusal shows only in the log, and the
        // control is created all the same.
        EXPECT_EQ(0, RunContainer("--log '" + Log + "' " + Case.m_Options + " " + Registry +
                                      " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 /dev/null",
                                  Output))
            << Output;
        std::ifstream In(Log);
        const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, Text.find(Case.m_Logged)) << Text;
        // Compares two truths, so it checks both directions: "refused" must be absent with mode
        // 0600 and a key option, and present otherwise. For "certificate alone" the left side is
        // false, so the log has to hold the word.
        EXPECT_EQ(Case.m_KeyMode == 0600 && Case.m_Options.find("--tls-key") != std::string::npos,
                  Text.find("refused") == std::string::npos)
            << Text;
    }
}

// With a display the container's window is on the screen and a box is shown there after it is
// printed; SDL's dummy driver draws nowhere, so the box is printed only and the script goes on.
TEST_F(CControlTest, TheContainerPrintsMessageBoxesAndTheDummyScreenDoesNotWaitForThem)
{
    const std::string Registry = "--registry " + (m_Folder / "registry");
    std::string Output;
    ASSERT_EQ(0, RunContainer(Registry + " register " + TVX_CONTROL_MODULE_PATH, Output)) << Output;
    WriteFile(m_Folder / "script", "show 40 30\ninvoke -552 method\npump 0\ninvoke -552 method\nhide\n");
    // DISPLAY is set so that a display appears to exist, while the dummy driver keeps SDL from
    // opening a real one.
    EXPECT_EQ(0,
              RunContainer(Registry + " run TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1 " + (m_Folder / "script"),
                           Output, "env DISPLAY=:tvx-test SDL_VIDEODRIVER=dummy "));
    const std::string Box =
        "box \"About TVX_ActiveX_Control Control\" TVX_ActiveX_Control Control, Version 1.0 / "
        "Viewer and commander of Talvex capture devices\n";
    // The box is expected once before and once after the pump. The second one, and the lines after
    // it, can only appear if the first did not hold up the script.
    const std::string Expected = "create 0x00000000\nshow 0x00000000\n" + Box +
                                 "invoke 0x00000000 EMPTY\npump done\n" + Box +
                                 "invoke 0x00000000 EMPTY\nhide 0x00000000\nunload yes\n";
    // What follows on stderr is the leak check's list of the display libraries' suppressed leaks.
    EXPECT_EQ(Expected, Output.substr(0, Expected.size()));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
