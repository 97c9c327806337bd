// CServedDirectories: the three folders of the server's storage that the web server serves:
// recordings under "/Recordings/", downloads under "/Downloads/" and software updates under
// "/SoftwareUpdates/". A path that ends in "/" gets an HTML listing of that folder (sub-folders,
// then files, each by name, with modification time and size); any other path names a file, which an
// upload agent in HTTP mode sends whole or in the one byte range the request asks for.
//
// Contract: the relative path is the request's path after the prefix, URL-decoded (UTF-8). Its
// folder part must be a relative path of plain components and its name neither "." nor "..";
// otherwise the warning "Send http file invalid relative directory" and false (the router's 404).
// A listing needs a user at the default level (5) on the server's storage, else the delayed 401, and
// shows only the files that user may download (the file's device feature where the name tells a
// device, the default level otherwise). A file the connection may not read gets the delayed 401; a
// missing file or one that is no regular file gives false; a range outside the file gets
// "416 Range Not Satisfiable" with "Content-Range: bytes */size". HEAD gets the download's head alone
// and leaves no agent behind. Every regular file is listed (this system keeps no archive flag);
// names appear escaped as text and percent-encoded in links. Paths are built with "/".
//
// Threads: the polling thread serving the request; the agent continues the body from the
// connection's write readiness and the manager's scheduler.
#pragma once

#include <cstdint>
#include <string>

#include "web/HttpRouteRequest.h"

namespace tvx
{

class CServedDirectories
{
public:
    // Serves the relative path of the storage source (1 recordings, 2 software updates, 3 downloads).
    static bool DoHttpUpload(SHttpRouteRequest& Request, int32_t iStorageSource,
                             const std::string& RelativePath);
    // The listing page of the relative directory ("" or ending in "/"), with only the files the
    // connection may download.
    static void GetHtmlFilesList(SHttpRouteRequest& Request, int32_t iStorageSource,
                                 const std::wstring& wsDirectory, std::string& Page);
    // The icon of a file name by the text after its last ".", compared exactly; false for none.
    static bool GetFileIconPath(const std::wstring& wsName, std::string& Icon);
    // UTF-8 text percent-encoded for a link: every byte but letters, digits and "-._~".
    static std::string PercentEncode(const std::string& Text);

private:
    static bool SendHtmlFilesList(SHttpRouteRequest& Request, int32_t iStorageSource,
                                  const std::wstring& wsDirectory);
    static bool SendFile(SHttpRouteRequest& Request, int32_t iStorageSource, const std::wstring& wsDirectory,
                         const std::wstring& wsName);
};

} // namespace tvx
