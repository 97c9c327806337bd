/*
 * Turns text lines into calls on a control through its COM interfaces and prints the outcome. Run
 * reads the lines and hands each to RunLine, which splits it into words, picks the branch of the
 * command and ends in one Report call that prints pending message boxes and then the result.
 * Events arrive through a sink that the constructor connects and the destructor disconnects; it
 * prints at once, so events fired during a command come before its result line. Interface pointers
 * gained on the way are released in the branch that asked for them. Windows only get their
 * messages handled inside Pump.
 */
#include "ContainerScript.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "PngFile.h"
#include "desktop/com/ErrorInfo.h"
#include "desktop/com/EventSinkBase.h"
#include "desktop/com/LoadedModule.h"
#include "desktop/com/OleControl.h"
#include "desktop/com/PropertyBag.h"
#include "desktop/com/PropertyBagFile.h"
#include "desktop/ui/MessageBoxes.h"
#include "desktop/ui/Window.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Longest single wait in Pump, in milliseconds. It bounds how late a stop request is noticed, so
// raising it breaks the 100 ms that the header promises.
constexpr uint32_t STOP_CHECK_MS = 100;

// Writes a value in the "<type>:<text>" form that ParseArgument reads, so a printed I4, I8, R8 or
// BSTR shows how to pass one. EMPTY and BOOL exist in the output only. An R8 gets six decimals:
// 0.5 prints as "R8:0.500000".
std::string FormatVariant(const SVariant& Value)
{
    switch (Value.m_eType)
    {
        case VT_EMPTY:
            return "EMPTY";
        case VT_I4:
            return "I4:" + std::to_string(Value.m_lVal);
        case VT_I8:
            return "I8:" + std::to_string(Value.m_llVal);
        case VT_R8:
            return "R8:" + std::to_string(Value.m_dblVal);
        case VT_BOOL:
            return Value.m_boolVal != 0 ? "BOOL:1" : "BOOL:0";
        case VT_BSTR:
        {
            std::wstring Text;
            VariantToText(Value, Text);
            return "BSTR:" + WideToUtf8(Text);
        }
    }
    // Reached for any type without a case above; the line is still printed, with a placeholder for
    // the value.
    return "?";
}

// Reads one "<type>:<text>" word into a variant and answers false for a malformed one. On success
// the caller has to clear Value, as the invoke command does.
bool ParseArgument(const std::string& Text, SVariant& Value)
{
    // Only the first colon separates, so a text may hold more of them: "BSTR:a:b" gives the type
    // BSTR and the text "a:b".
    const size_t iColon = Text.find(':');
    if (iColon == std::string::npos)
        return false;
    const std::string Type = Text.substr(0, iColon);
    const std::string Body = Text.substr(iColon + 1);
    char* pEnd = nullptr;
    // Handled before the check for an empty body, because an empty text is a valid argument while
    // an empty number is not.
    if (Type == "BSTR")
    {
        Value = MakeVariantText(Utf8ToWide(Body));
        return Value.m_eType == VT_BSTR;
    }
    if (Body.empty())
        return false;
    if (Type == "I4" || Type == "I8")
    {
        // strtoll reports overflow through errno and leaves it alone on success, so an older error
        // would otherwise make a good number look bad.
        errno = 0;
        const long long llValue = std::strtoll(Body.c_str(), &pEnd, 10);
        // The whole body must be a number, so "I4:12x" fails. I4 also has to fit 32 bits:
        // "I4:2147483648" is refused, while "I8:2147483648" passes.
        if (errno != 0 || *pEnd != '\0' || (Type == "I4" && (llValue < INT32_MIN || llValue > INT32_MAX)))
            return false;
        Value = Type == "I4" ? MakeVariantI4(static_cast<int32_t>(llValue)) : MakeVariantI8(llValue);
        return true;
    }
    if (Type == "R8")
    {
        const double dValue = std::strtod(Body.c_str(), &pEnd);
        if (*pEnd != '\0')
            return false;
        Value = MakeVariantR8(dValue);
        return true;
    }
    return false;
}

// The container's sink of the control's events: prints each one.
class CEventPrinter final : public CEventSinkBase
{
public:
    // The stream is borrowed: it must stay open as long as the control can fire events, and it is
    // not closed here.
    explicit CEventPrinter(FILE* pOutput)
        : m_pOutput(pOutput)
    {
    }
    // Prints the dispatch id and the arguments in the order of the array, then flushes, so that a
    // reader on a pipe sees the event when it happens and in order with the command results.
    HRESULT Invoke(DISPID DispId, uint16_t, const SDispParams& Parameters, SVariant*) override
    {
        std::string Line = "event " + std::to_string(DispId);
        for (uint32_t i = 0; i < Parameters.m_uiCount; ++i)
            Line += " " + FormatVariant(Parameters.m_pArguments[i]);
        std::fprintf(m_pOutput, "%s\n", Line.c_str());
        std::fflush(m_pOutput);
        return S_OK;
    }

private:
    // Private, so that the sink can't be deleted directly or put on the stack; its holders give it
    // up through Release.
    ~CEventPrinter() override = default;

    FILE* m_pOutput;
};

// Asks the object for an interface and answers null when it has none. The caller owns the
// reference and must release it. InterfaceId has to be the id of TInterface, since the cast from
// void* checks nothing.
template <class TInterface>
TInterface* Query(IUnknown* pObject, const SGuid& InterfaceId)
{
    void* pInterface = nullptr;
    return Succeeded(pObject->QueryInterface(InterfaceId, &pInterface)) ? static_cast<TInterface*>(pInterface)
                                                                        : nullptr;
}

// Eight hexadecimal digits with the prefix take 10 characters, which leaves room for the
// terminator in the buffer. The unsigned cast prints failure codes, which are negative, as their
// bit pattern.
std::string HexResult(HRESULT hResult)
{
    char szText[16];
    std::snprintf(szText, sizeof(szText), "0x%08X", static_cast<uint32_t>(hResult));
    return szText;
}

// The reason the object gives for the failed call through the interface, or empty.
std::string TakeErrorReason(IUnknown* pObject, const SGuid& InterfaceId)
{
    // Error information is optional for an object: without this interface the answer is an empty
    // reason, and the caller prints the bare HRESULT.
    ISupportErrorInfo* pSupport = Query<ISupportErrorInfo>(pObject, IID_ISupportErrorInfo);
    if (pSupport == nullptr)
        return {};
    IErrorInfo* pInfo = nullptr;
    std::wstring Description;
    // Compared with S_OK rather than tested with Succeeded, because S_FALSE counts as success too
    // and is how COM objects say "no" here.
    if (pSupport->InterfaceSupportsErrorInfo(InterfaceId) == S_OK && pSupport->GetErrorInfo(&pInfo) == S_OK &&
        pInfo != nullptr)
    {
        pInfo->GetDescription(&Description);
        pInfo->Release();
    }
    pSupport->Release();
    // One line, as every result is.
    std::replace(Description.begin(), Description.end(), L'\n', L' ');
    return WideToUtf8(Description);
}

} // namespace

// Takes its own reference to the control and, if the control offers a connection point, subscribes
// a printer to its events. A control without one is still usable; its events just aren't printed.
// The module, window and stream are borrowed and must outlive this object.
CContainerScript::CContainerScript(CLoadedModule& Module, IDispatch* pControl, CWindow& SiteWindow,
                                   FILE* pOutput)
    : m_Module(Module)
    , m_pControl(pControl)
    , m_SiteWindow(SiteWindow)
    , m_pOutput(pOutput)
{
    m_pControl->AddRef();
    IConnectionPoint* pPoint = Query<IConnectionPoint>(m_pControl, IID_IConnectionPoint);
    if (pPoint != nullptr)
    {
        m_pSink = new CEventPrinter(m_pOutput);
        // Cookie 0 means "not subscribed" and makes the destructor skip Unadvise. The sink is kept
        // even then, and released there.
        if (!Succeeded(pPoint->Advise(m_pSink, &m_uiCookie)))
            m_uiCookie = 0;
        pPoint->Release();
    }
}

// Unsubscribes first, so that the control has let go of the sink before this object drops its own
// reference, and gives up the control last because Unadvise is reached through it.
CContainerScript::~CContainerScript()
{
    IConnectionPoint* pPoint =
        m_uiCookie != 0 ? Query<IConnectionPoint>(m_pControl, IID_IConnectionPoint) : nullptr;
    if (pPoint != nullptr)
    {
        pPoint->Unadvise(m_uiCookie);
        pPoint->Release();
    }
    if (m_pSink != nullptr)
        m_pSink->Release();
    m_pControl->Release();
}

// Walks the line once, gathering pieces into Word until a blank outside quotes ends it. Adjacent
// pieces join: BSTR:"Front door" is the single word "BSTR:Front door". On failure Words keeps the
// words completed before the bad one, which RunLine uses to name the command.
bool CContainerScript::SplitWords(const std::string& Line, std::vector<std::string>& Words)
{
    Words.clear();
    std::string Word;
    bool bInWord = false;
    for (size_t i = 0; i < Line.size(); ++i)
    {
        const char ch = Line[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
        {
            if (bInWord)
                Words.push_back(std::move(Word));
            // Needed after the move as well, which leaves the string in an unspecified state.
            Word.clear();
            bInWord = false;
            continue;
        }
        // Set before the quotes are looked at, so that '' or "" yields an empty word instead of
        // none.
        bInWord = true;
        if (ch == '\\')
        {
            if (++i == Line.size())
                return false;
            Word += Line[i];
        }
        else if (ch == '\'')
        {
            const size_t uEnd = Line.find('\'', i + 1);
            if (uEnd == std::string::npos)
                return false;
            Word += Line.substr(i + 1, uEnd - i - 1);
            // Moves to the closing quote; the loop's own increment then steps past it.
            i = uEnd;
        }
        else if (ch == '"')
        {
            for (++i;; ++i)
            {
                if (i == Line.size())
                    return false;
                if (Line[i] == '"')
                    break;
                // A backslash escapes only a quote or another backslash here; before anything else
                // it stays in the text, so "a\b" keeps all three characters.
                if (Line[i] == '\\' && i + 1 < Line.size() && (Line[i + 1] == '"' || Line[i + 1] == '\\'))
                    ++i;
                Word += Line[i];
            }
        }
        else
            Word += ch;
    }
    if (bInWord)
        Words.push_back(std::move(Word));
    return true;
}

// This text is maintained by hand: a command added to or changed in RunLine needs its line here
// and in the header's list.
const char* CContainerScript::GetCommandsHelp()
{
    return "  load <file> | save <file>          the control's property bag in and out\n"
           "  show <width> <height> | hide       give the control a window, or take it away\n"
           "  pump <milliseconds>                handle the window messages for that long\n"
           "  invoke <dispid> method|get|put [I4:<n>|I8:<n>|R8:<x>|BSTR:<text>]...\n"
           "                                     call a member by its dispatch id\n"
           "  pages                              list the property pages and their texts\n"
           "  pixel <x> <y>                      the RGB value of the control's window at (x, y)\n"
           "  snapshot <file>                    the control's window as a PNG file\n"
           "Words are split as a shell splits them: quote texts and paths that hold spaces\n"
           "(invoke 12 put \"BSTR:Front door\"). '#' starts a comment line.\n";
}

void CContainerScript::PrintMessageBoxes()
{
    for (const SMessageBoxRecord& Record : CMessageBoxes::TakeRecords())
    {
        // One line a box: its own line breaks become " / ".
        const std::string Caption = WideToUtf8(Record.m_Caption);
        const std::string Text = WideToUtf8(Record.m_Text);
        std::string Line = Text;
        // The search resumes at the replaced spot, and the replacement holds no line break, so the
        // loop ends. "a\nb" becomes "a / b".
        for (size_t uAt = Line.find('\n'); uAt != std::string::npos; uAt = Line.find('\n', uAt))
            Line.replace(uAt, 1, " / ");
        std::fprintf(m_pOutput, "box \"%s\" %s\n", Caption.c_str(), Line.c_str());
        std::fflush(m_pOutput);
        // Printed first, then shown on the screen (when there is one) over the window that showed
        // it, or over the container's window once that one is gone.
        const CWindow* pOwner = CWindow::FromHandle(Record.m_hWnd);
        (pOwner != nullptr ? pOwner : &m_SiteWindow)->ShowMessageBox(Caption, Text, Record.m_uiType);
    }
    std::fflush(m_pOutput);
}

// Each round brings in the screen's input, empties the queue, prints the boxes that came up and
// then tests for the end. The test comes last, so "pump 0" still handles what is already waiting.
void CContainerScript::Pump(uint32_t uiMilliseconds)
{
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    // The steady clock keeps the length of the pump right when the system time is changed.
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(uiMilliseconds);
    for (;;)
    {
        CWindow::PostScreenInput();
        SMessage Message;
        while (Queue->Peek(Message, true))
            CWindow::DispatchMessage(Message);
        PrintMessageBoxes();
        // Read after the messages are handled, so their time counts too. The wait below rounds the
        // rest down and adds 1: with 0.4 ms left it waits 1 ms instead of spinning on 0, and with
        // 250 ms left the limit makes it 100.
        const auto Now = std::chrono::steady_clock::now();
        if (Now >= End || IsStopping())
            return;
        // Short waits, so that a stop request is seen soon.
        Queue->Wait(std::min<uint32_t>(
            STOP_CHECK_MS,
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(End - Now).count()) +
                1));
    }
}

// Answers true for an empty script. The stop flag is tested before each read, so no line is taken
// from the stream after a stop.
bool CContainerScript::Run(std::istream& Script)
{
    bool bAllDone = true;
    std::string Line;
    while (!IsStopping() && std::getline(Script, Line))
    {
        // Only a '#' in the first column makes a comment. A line of blanks isn't skipped: it
        // reaches RunLine and is reported as an unknown command.
        if (Line.empty() || Line[0] == '#')
            continue;
        // RunLine stands first because && would otherwise skip every line after the first failure.
        bAllDone = RunLine(Line) && bAllDone;
    }
    return bAllDone;
}

bool CContainerScript::RunLine(const std::string& Line)
{
    std::vector<std::string> Split;
    const bool bSplit = SplitWords(Line, Split);
    // When the quoting breaks within the first word there is no word to name, so the raw text up
    // to the first space labels the result.
    std::string Command = Split.empty() ? Line.substr(0, Line.find(' ')) : Split[0];
    // Boxes are printed before the result line, so they stand above the command that caused them.
    // It hands bDone back, which lets a branch report and return in one statement.
    auto Report = [this, &Command](bool bDone, const std::string& Result)
    {
        PrintMessageBoxes();
        std::fprintf(m_pOutput, "%s %s\n", Command.c_str(), Result.c_str());
        std::fflush(m_pOutput);
        return bDone;
    };
    if (!bSplit)
        return Report(false, "bad quoting");
    // The words after the command, read one at a time.
    size_t uNext = 1;
    // Leaves Word untouched when no words are left; load, save and snapshot rely on this to see a
    // missing path as an empty one.
    auto NextWord = [&Split, &uNext](std::string& Word)
    {
        if (uNext >= Split.size())
            return false;
        Word = Split[uNext++];
        return true;
    };
    // Accepts a word only if the number uses all of it: "640" passes, "640px" fails. The word is
    // consumed either way.
    auto NextNumber = [&NextWord](auto& Value)
    {
        std::string Word;
        if (!NextWord(Word))
            return false;
        std::istringstream Number(Word);
        return static_cast<bool>(Number >> Value) && Number.peek() == std::char_traits<char>::eof();
    };

    if (Command == "load" || Command == "save")
    {
        std::string Path;
        NextWord(Path);
        IPersistPropertyBag* pPersist = Query<IPersistPropertyBag>(m_pControl, IID_IPersistPropertyBag);
        if (Path.empty() || pPersist == nullptr)
        {
            if (pPersist != nullptr)
                pPersist->Release();
            return Report(false, "bad command");
        }
        // Reference counted, as the control receives it as an interface; it is therefore given up
        // with Release, not delete.
        auto* pBag = new CPropertyBagFile();
        std::string Reason;
        HRESULT hResult = S_OK;
        // The file is read first, and the control is called only if that worked, so an unreadable
        // file leaves the control as it was.
        if (Command == "load")
            hResult = pBag->Load(Path, &Reason) ? pPersist->Load(pBag) : E_FAIL;
        else
        {
            // The other way round for a save: the control fills the bag first, and the file is
            // written only if it succeeded.
            hResult = pPersist->Save(pBag, true, true);
            if (Succeeded(hResult) && !pBag->Save(Path, &Reason))
                hResult = E_FAIL;
        }
        // A reason from the file step takes precedence. The control is asked only when the failure
        // left none.
        if (!Succeeded(hResult) && Reason.empty())
            Reason = TakeErrorReason(m_pControl, IID_IPersistPropertyBag);
        pBag->Release();
        pPersist->Release();
        return Report(Succeeded(hResult),
                      Reason.empty() ? HexResult(hResult) : HexResult(hResult) + " " + Reason);
    }
    if (Command == "show" || Command == "hide")
    {
        IOleObject* pObject = Query<IOleObject>(m_pControl, IID_IOleObject);
        if (pObject == nullptr)
            return Report(false, "no IOleObject");
        HRESULT hResult;
        if (Command == "show")
        {
            int32_t iWidth = 0;
            int32_t iHeight = 0;
            if (!NextNumber(iWidth) || !NextNumber(iHeight))
                iWidth = iHeight = 0;
            // Both sides must be at least 1 and fit the site window; anything else, including a
            // missing number, gives E_INVALIDARG without a call to the control. In a site of 1280
            // by 1024, "show 1281 1024" is refused.
            hResult = iWidth > 0 && iHeight > 0 && iWidth <= m_SiteWindow.GetRect().GetWidth() &&
                              iHeight <= m_SiteWindow.GetRect().GetHeight()
                          ? pObject->DoVerb(OLEIVERB_SHOW,
                                            SWindowPlacement{m_SiteWindow.GetHandle(), 0, 0, iWidth, iHeight})
                          : E_INVALIDARG;
        }
        else
            hResult = pObject->InPlaceDeactivate();
        pObject->Release();
        return Report(Succeeded(hResult), HexResult(hResult));
    }
    if (Command == "pump")
    {
        uint32_t uiMilliseconds = 0;
        // The upper limit is ten minutes.
        if (!NextNumber(uiMilliseconds) || uiMilliseconds > 600000)
            return Report(false, "bad command");
        Pump(uiMilliseconds);
        return Report(true, "done");
    }
    if (Command == "pixel")
    {
        int32_t x = -1;
        int32_t y = -1;
        // One bad coordinate spoils both, and the range check below then refuses them.
        if (!NextNumber(x) || !NextNumber(y))
            x = y = -1;
        IOleObject* pObject = Query<IOleObject>(m_pControl, IID_IOleObject);
        // The window is looked up anew for each command, as show and hide can change it. A control
        // without a window ends in the same "no such pixel" as a point outside.
        CWindow* pWindow = pObject != nullptr ? CWindow::FromHandle(pObject->GetWindowHandle()) : nullptr;
        if (pObject != nullptr)
            pObject->Release();
        if (pWindow == nullptr || x < 0 || y < 0 || x >= pWindow->GetRect().GetWidth() ||
            y >= pWindow->GetRect().GetHeight())
            return Report(false, "no such pixel");
        // Three bytes a pixel, row after row without padding. At a width of 640 the pixel (10, 2)
        // starts at byte (2 * 640 + 10) * 3 = 3870.
        const uint8_t* pPixel =
            pWindow->GetSurface().data() + (static_cast<size_t>(y) * pWindow->GetRect().GetWidth() + x) * 3;
        char szRgb[16];
        std::snprintf(szRgb, sizeof(szRgb), "%02X%02X%02X", pPixel[0], pPixel[1], pPixel[2]);
        return Report(true, szRgb);
    }
    if (Command == "snapshot")
    {
        std::string Path;
        NextWord(Path);
        IOleObject* pObject = Query<IOleObject>(m_pControl, IID_IOleObject);
        CWindow* pWindow = pObject != nullptr ? CWindow::FromHandle(pObject->GetWindowHandle()) : nullptr;
        if (pObject != nullptr)
            pObject->Release();
        if (Path.empty() || pWindow == nullptr)
            return Report(false, Path.empty() ? "bad command" : "no window");
        // The PNG writer gets only a pointer and the size, so the buffer must hold every pixel:
        // 640 by 480 needs 921600 bytes.
        if (pWindow->GetSurface().size() <
            static_cast<size_t>(pWindow->GetRect().GetWidth()) * pWindow->GetRect().GetHeight() * 3)
            return Report(false, "no surface");
        std::string Error;
        if (!WriteRgbPng(Path, pWindow->GetSurface().data(), pWindow->GetRect().GetWidth(),
                         pWindow->GetRect().GetHeight(), Error))
            return Report(false, Error);
        return Report(true, Path);
    }
    if (Command == "pages")
    {
        ISpecifyPropertyPages* pPages = Query<ISpecifyPropertyPages>(m_pControl, IID_ISpecifyPropertyPages);
        if (pPages == nullptr)
            return Report(false, "no pages");
        SGuid aPages[8];
        uint32_t uiCount = 0;
        pPages->GetPages(aPages, 8, &uiCount);
        pPages->Release();
        bool bAllShown = true;
        // Bounded by the array as well as by the count, because the control sets the count. The
        // final result prints the count as received.
        for (uint32_t i = 0; i < uiCount && i < 8; ++i)
        {
            IPropertyPage* pPage = nullptr;
            // Pages are separate objects with class ids of their own, so they come from the
            // module, not from the control.
            if (!Succeeded(
                    m_Module.CreateInstance(aPages[i], IID_IPropertyPage, reinterpret_cast<void**>(&pPage))))
            {
                // Report comes first in the && so that each page that fails gets its line. The
                // loop goes on, and the command as a whole fails.
                bAllShown = Report(false, GuidToString(aPages[i]) + " not created") && bAllShown;
                continue;
            }
            SPropertyPageInfo Info;
            // Asked before Activate because the page's own size decides its placement.
            pPage->GetPageInfo(&Info);
            pPage->Activate(SWindowPlacement{m_SiteWindow.GetHandle(), 0, 0, Info.m_iWidth, Info.m_iHeight});
            std::string Texts;
            // Goes two levels down from the site window: its children, then the texts of their
            // children. This has to happen between Activate and Deactivate, while the page is in
            // place.
            for (CWindow* pPageWindow : m_SiteWindow.GetChildren())
            {
                for (CWindow* pChild : pPageWindow->GetChildren())
                    Texts += " \"" + WideToUtf8(pChild->GetText()) + "\"";
            }
            std::fprintf(m_pOutput, "page %s \"%s\" %dx%d%s\n", GuidToString(aPages[i]).c_str(),
                         WideToUtf8(Info.m_Title).c_str(), Info.m_iWidth, Info.m_iHeight, Texts.c_str());
            pPage->Deactivate();
            pPage->Release();
        }
        return Report(bAllShown, std::to_string(uiCount));
    }
    if (Command == "invoke")
    {
        std::string Kind;
        DISPID DispId = 0;
        if (!NextNumber(DispId) || !NextWord(Kind))
            return Report(false, "bad command");
        // An unknown kind gives 0, which makes bGood false below: the control isn't called and the
        // result is E_INVALIDARG.
        uint16_t usFlags = Kind == "method" ? DISPATCH_METHOD
                           : Kind == "get"  ? DISPATCH_PROPERTYGET
                           : Kind == "put"  ? DISPATCH_PROPERTYPUT
                                            : 0;
        std::vector<SVariant> Arguments;
        std::string Word;
        bool bGood = usFlags != 0;
        // Stops at the first bad argument; those already parsed are still cleared further down.
        while (bGood && NextWord(Word))
        {
            SVariant Value;
            bGood = ParseArgument(Word, Value);
            if (bGood)
                Arguments.push_back(Value);
        }
        HRESULT hResult = E_INVALIDARG;
        SVariant Result;
        // The arguments are passed in the order in which the script gives them.
        if (bGood)
            hResult = m_pControl->Invoke(
                DispId, usFlags, SDispParams{Arguments.data(), static_cast<uint32_t>(Arguments.size())},
                &Result);
        for (SVariant& Value : Arguments)
            VariantClear(Value);
        // The text is made before Result is cleared, since clearing gives up the string it may
        // hold.
        const std::string Text = HexResult(hResult) + " " + FormatVariant(Result);
        VariantClear(Result);
        return Report(Succeeded(hResult), Text);
    }
    return Report(false, "unknown command");
}

} // namespace tvx
