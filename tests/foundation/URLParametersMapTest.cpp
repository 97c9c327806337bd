// URL parameter and cookie maps: the documented cases and agreement with Python's urllib.parse.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/CookiesMap.h"
#include "foundation/URLParametersMap.h"
#include "tests/foundation/HexText.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::ToHex;

// "namehex=valuehex" per entry in name order, joined by blanks.
std::string Describe(const CNameValueMap& Map)
{
    // Names and values are written as hex so that blanks, '=' signs, zero bytes and bytes above
    // 0x7F inside them cannot blur where an entry starts or ends. The entry a=1 becomes "61=31",
    // and an empty map gives an empty text. The Python scripts print the same form, so the two
    // sides compare as plain strings.
    std::string s;
    for (const auto& Entry : Map.GetEntries())
    {
        if (!s.empty())
        {
            s += ' ';
        }
        s += ToHex(Entry.first) + "=" + ToHex(Entry.second);
    }
    return s;
}

// Runs a Python script over lines of input and gives its output lines.
std::vector<std::string> RunPython(const std::string& sScript, const std::vector<std::string>& Lines)
{
    std::vector<std::string> Output;
    // mkstemp writes the final name over the XXXXXX, so both templates must be writable arrays and
    // not pointers to literals.
    char szScript[] = "/tmp/tvx-urlpm-XXXXXX";
    char szInput[] = "/tmp/tvx-urlpm-XXXXXX";
    int hScript = mkstemp(szScript);
    int hInput = mkstemp(szInput);
    if (hScript < 0 || hInput < 0)
    {
        ADD_FAILURE() << "no temporary files";
        return Output;
    }
    std::string sInput;
    for (const std::string& sLine : Lines)
    {
        sInput += sLine + "\n";
    }
    // A short write counts as a failure: Python is then not started, Output stays empty and the
    // size check at the end reports it for callers that passed lines.
    bool bWritten = write(hScript, sScript.data(), sScript.size()) == static_cast<ssize_t>(sScript.size()) &&
                    write(hInput, sInput.data(), sInput.size()) == static_cast<ssize_t>(sInput.size());
    close(hScript);
    close(hInput);
    if (bWritten)
    {
        // The script goes through a file and not through -c, so it may hold quotes and line breaks
        // without any shell quoting.
        FILE* pPipe = popen(("python3 " + std::string(szScript) + " < " + szInput).c_str(), "r");
        if (pPipe != nullptr)
        {
            std::string sAll;
            char acBuffer[4096];
            size_t n;
            while ((n = fread(acBuffer, 1, sizeof(acBuffer), pPipe)) > 0)
            {
                sAll.append(acBuffer, n);
            }
            pclose(pPipe);
            size_t iStart = 0;
            for (size_t i = 0; i < sAll.size(); ++i)
            {
                // Only text ended by a newline becomes an entry, and blank lines are kept:
                // "ab\n\ncd\n" gives "ab", "" and "cd". Blank lines matter because an empty map is
                // described by one.
                if (sAll[i] == '\n')
                {
                    Output.push_back(sAll.substr(iStart, i - iStart));
                    iStart = i + 1;
                }
            }
        }
    }
    unlink(szScript);
    unlink(szInput);
    // A script has to print as many lines as it was given, so callers pad their input to match.
    // ASSERT cannot be used in a function that returns a value; a caller that indexes the result
    // must therefore assert its size first.
    EXPECT_EQ(Output.size(), Lines.size()) << "python3 failed";
    return Output;
}

// Counterpart of Describe for a Python dict. Latin-1 maps each byte to the code point of the same
// value, so encoding with it gives back the original bytes, and sorting by those bytes matches the
// name order of the C++ map.
const char* const g_szDescribe = R"(
def describe(pairs):
    return ' '.join(n.encode('latin-1').hex() + '=' + v.encode('latin-1').hex()
                    for n, v in sorted(pairs.items(), key=lambda p: p[0].encode('latin-1')))
)";

// Of two pairs with the same name the first one stays, so a is 1 and not 2, and names are compared
// with their case.
TEST(URLParametersMap, DocumentedCases)
{
    CURLParametersMap Map;
    const std::string sQuery = "a=1&b=x%20y&a=2";
    ASSERT_TRUE(Map.FromBuffer(sQuery.data(), sQuery.size()));
    std::string sValue;
    ASSERT_TRUE(Map.GetValue("a", sValue));
    EXPECT_EQ(sValue, "1");
    ASSERT_TRUE(Map.GetValue("b", sValue));
    EXPECT_EQ(sValue, "x y");
    EXPECT_FALSE(Map.GetValue("A", sValue));
    std::string sBuilt = "prefix?";
    // The query is appended to what the string already holds, which is why "prefix?" survives. The
    // blank comes back as %20, not as '+'.
    Map.BuildQueryText(sBuilt);
    EXPECT_EQ(sBuilt, "prefix?a=1&b=x%20y");

    CURLParametersMap Empty;
    // Empty pieces, a piece with an empty name and a piece without '=' are skipped. They are not
    // errors: the call still returns true.
    const std::string sNothing = "&&=5&c";
    ASSERT_TRUE(Empty.FromBuffer(sNothing.data(), sNothing.size()));
    EXPECT_TRUE(Empty.IsEmpty());

    // The length bounds the text: bytes after it are not read.
    CURLParametersMap Cut;
    // Four bytes of the text are "k=ab", so the value loses its c and z is not seen.
    ASSERT_TRUE(Cut.FromBuffer("k=abc&z=1", 4));
    EXPECT_EQ(Describe(Cut), ToHex("k") + "=" + ToHex("ab"));
    EXPECT_TRUE(Cut.FromBuffer(nullptr, 0));
    // A null pointer is accepted only together with length zero.
    EXPECT_FALSE(Cut.FromBuffer(nullptr, 5));
}

// A leading '#' selects hexadecimal, otherwise the leading decimal digits count, so "12ab" gives
// 12. Decimal numbers out of range stop at INT_MAX or INT_MIN. Hexadecimal ones fill 32 bits, so
// #FFFFFFFF is -1, and a wider number also gives -1 instead of its low 32 bits. The default 77 is
// for absent names: a value that is present but has no digits gives 0.
TEST(URLParametersMap, GetInt)
{
    CURLParametersMap Map;
    Map.SetValue("hex", "#1F");
    Map.SetValue("mixed", "12ab");
    Map.SetValue("negative", "-5");
    Map.SetValue("text", "abc");
    Map.SetValue("empty", "");
    Map.SetValue("huge", "99999999999999999999");
    Map.SetValue("tiny", "-99999999999999999999");
    Map.SetValue("bare", "#");
    Map.SetValue("mask", "#FFFFFFFF");
    Map.SetValue("wide", "#123456789ABCDEF");
    Map.SetValue("lower", "#ff");
    const struct
    {
        const char* szName;
        int iExpected;
    } aCases[] = {
        {"hex", 31},       {"mixed", 12}, {"negative", -5}, {"text", 0},  {"empty", 0},   {"huge", INT_MAX},
        {"tiny", INT_MIN}, {"bare", 0},   {"mask", -1},     {"wide", -1}, {"lower", 255}, {"absent", 77},
    };
    for (const auto& Case : aCases)
    {
        EXPECT_EQ(Map.GetInt(Case.szName, 77), Case.iExpected) << Case.szName;
    }
}

TEST(URLParametersMap, DecodesLikeUrllib)
{
    const std::vector<std::string> Queries = {
        "a=1&b=x%20y&a=2",
        "&&=5&c",
        "",
        "=&=&a=",
        "a=1&",
        "k=x=y",
        "a+b=c+d",
        "%41%42=%c3%a9&%4a=%4A",
        "e=%2B%26%3D&f=%2b",
        "bad=%zz&short=%2&lone=%&tail=100%&g=%G1&h=%4",
        "x=%%41&y=%%%",
        "nul=%00&%00=z",
        "name%3Dx=1&amp%26=2",
        std::string("raw\xff\xfe=\x80\x81"),
        "q=%E2%82%AC&q2=caf%C3%A9&q3=%F0%9F%98%80",
        "dup=1&dup=2&DUP=3",
    };
    // The order of steps is what the C++ parser has to match: split at '&', then at the first '=',
    // and decode last. So "name%3Dx=1" has the name "name=x", and "k=x=y" the value "x=y".
    // setdefault keeps the first of equal names, and unquote_plus leaves malformed escapes such as
    // %zz as they are.
    const std::string sScript = std::string("import sys, urllib.parse as u\n") + g_szDescribe + R"(
for line in sys.stdin:
    query = bytes.fromhex(line.strip()).decode('latin-1')
    pairs = {}
    for piece in query.split('&'):
        if '=' not in piece or piece.startswith('='):
            continue
        name, value = piece.split('=', 1)
        pairs.setdefault(u.unquote_plus(name, encoding='latin-1'), u.unquote_plus(value, encoding='latin-1'))
    print(describe(pairs))
)";
    std::vector<std::string> Lines;
    for (const std::string& sQuery : Queries)
    {
        // Hex keeps a query on one line whatever bytes it holds, and the empty query still makes a
        // line of its own.
        Lines.push_back(ToHex(sQuery));
    }
    std::vector<std::string> Expected = RunPython(sScript, Lines);
    ASSERT_EQ(Expected.size(), Queries.size());
    for (size_t i = 0; i < Queries.size(); ++i)
    {
        CURLParametersMap Map;
        ASSERT_TRUE(Map.FromBuffer(Queries[i].data(), Queries[i].size()));
        EXPECT_EQ(Describe(Map), Expected[i]) << "query: " << Queries[i];
    }
}

// Pairs built here must come back unchanged through urllib's parser, and urllib's own encoding of
// them must come back unchanged through ours.
TEST(URLParametersMap, RoundTripsWithUrllib)
{
    CURLParametersMap Map;
    Map.SetValue("a", "1");
    Map.SetValue("b", "x y");
    Map.SetValue("sp ace", "v&l=ue");
    Map.SetValue("plus+", "%percent%zz");
    Map.SetValue("tilde~", "a/b.c-d_e");
    Map.SetValue("utf8", "caf\xC3\xA9 \xE2\x82\xAC");
    Map.SetValue("empty", "");
    // The explicit length keeps the zero byte; without it the string would end before its first
    // character.
    Map.SetValue("nul", std::string("\0x", 2));
    Map.SetValue("high", "\xFF\x80");
    Map.SetValue("#hash?", "semi;colon");
    std::string sQuery;
    Map.BuildQueryText(sQuery);
    for (unsigned char ch : sQuery)
    {
        EXPECT_TRUE(isalnum(ch) || strchr("-./_%&=", ch) != nullptr) << "unencoded byte " << int(ch);
    }

    // With strict_parsing a malformed field raises an exception, so a badly built query gives no
    // output at all. urlencode writes blanks as '+', so the way back also tests that form.
    const std::string sScript = std::string("import sys, urllib.parse as u\n") + g_szDescribe + R"(
lines = [bytes.fromhex(line.strip()).decode('latin-1') for line in sys.stdin]
pairs = dict(u.parse_qsl(lines[0], keep_blank_values=True, strict_parsing=True, encoding='latin-1'))
print(describe(pairs))
print(u.urlencode(sorted(pairs.items()), encoding='latin-1').encode('latin-1').hex())
)";
    // The script reads just the first line; the empty second one makes the input count equal the
    // two lines printed.
    std::vector<std::string> Output = RunPython(sScript, {ToHex(sQuery), ""});
    ASSERT_EQ(Output.size(), 2u);
    EXPECT_EQ(Output[0], Describe(Map));

    std::string sPythonQuery;
    for (size_t i = 0; i + 1 < Output[1].size(); i += 2)
    {
        sPythonQuery += static_cast<char>(std::stoi(Output[1].substr(i, 2), nullptr, 16));
    }
    CURLParametersMap Back;
    ASSERT_TRUE(Back.FromBuffer(sPythonQuery.data(), sPythonQuery.size()));
    EXPECT_EQ(Describe(Back), Describe(Map)) << sPythonQuery;
}

// Pairs are split at ';' and blanks before a name are dropped, but a tab there stays part of the
// name. Values keep their blanks, so "a= b ;c=" gives " b " and an empty text. Neither %20 nor '+'
// is decoded.
TEST(CookiesMap, DocumentedCases)
{
    struct
    {
        std::string sHeader;
        std::vector<std::pair<std::string, std::string>> Expected;
    } aCases[] = {
        {"  id=abc; lang=en", {{"id", "abc"}, {"lang", "en"}}},
        {"k=x=y", {{"k", "x=y"}}},
        {"a=1; a=2", {{"a", "1"}}},
        {"=v; b; ;;  ", {}},
        {"a= b ;c=", {{"a", " b "}, {"c", ""}}},
        {"enc=%20+x", {{"enc", "%20+x"}}},
        {"\tt=1", {{"\tt", "1"}}},
        {"", {}},
        {"last=1;", {{"last", "1"}}},
    };
    for (const auto& Case : aCases)
    {
        CCookiesMap Map;
        ASSERT_TRUE(Map.FromCookieHeader(Case.sHeader.data(), Case.sHeader.size()));
        std::string sExpected;
        for (const auto& Pair : Case.Expected)
        {
            sExpected += (sExpected.empty() ? "" : " ") + ToHex(Pair.first) + "=" + ToHex(Pair.second);
        }
        EXPECT_EQ(Describe(Map), sExpected) << "header: " << Case.sHeader;
    }
    CCookiesMap Map;
    EXPECT_FALSE(Map.FromCookieHeader(nullptr, 3));
}

// Values that a server percent-encoded with urllib come back as the same text (cookies are not
// decoded) and urllib decodes them to the originals; Python's own cookie parser agrees on the pairs.
TEST(CookiesMap, AgreesWithPython)
{
    // quote turns the ';' and the blanks inside values into escapes, so they cannot split the
    // header, and writes non-ASCII letters as UTF-8 bytes. The last line printed is therefore the
    // originals in UTF-8.
    const std::string sScript = std::string("import sys, urllib.parse as u, http.cookies as c\n") + R"(
values = {'usid': 'A1B2C3', 'name': 'Jos\xe9 Mar\xeda', 'where': '/a b/c;d', 'sig': 'Zm9v=='}
header = '; '.join(k + '=' + u.quote(v, safe='=/') for k, v in sorted(values.items()))
print(header.encode('latin-1').hex())
jar = c.SimpleCookie()
jar.load(header)
print(' '.join(k.encode().hex() + '=' + jar[k].value.encode().hex() for k in sorted(jar)))
print(' '.join(k.encode().hex() + '=' + v.encode('utf-8').hex() for k, v in sorted(values.items())))
)";
    // The script reads no input; three empty lines are passed to match its three lines of output.
    std::vector<std::string> Output = RunPython(sScript, {"", "", ""});
    ASSERT_EQ(Output.size(), 3u);
    std::string sHeader;
    for (size_t i = 0; i + 1 < Output[0].size(); i += 2)
    {
        sHeader += static_cast<char>(std::stoi(Output[0].substr(i, 2), nullptr, 16));
    }
    CCookiesMap Map;
    ASSERT_TRUE(Map.FromCookieHeader(sHeader.data(), sHeader.size()));
    EXPECT_EQ(Describe(Map), Output[1]) << sHeader;

    CURLParametersMap Decoded;
    for (const auto& Entry : Map.GetEntries())
    {
        std::string sPair = Entry.first + "=" + Entry.second;
        // The map gathers pairs over several calls, so cookies can be decoded one at a time. The
        // value "Zm9v==" survives because the split is at the first '='.
        Decoded.FromBuffer(sPair.data(), sPair.size());
    }
    EXPECT_EQ(Describe(Decoded), Output[2]);
}

} // namespace TVX_FILE_LOCAL
