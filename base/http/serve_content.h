#pragma once
// Serving content as a static file server does: the type from the name's
// extension (else sniffed from the bytes), Last-Modified and ETag with
// conditional requests, and byte ranges, one or several (as
// multipart/byteranges). Content held in memory is answered whole; a file on
// disk is streamed, never read whole. Both follow one set of rules.

#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/timefmt.h"

namespace base::http {

// The content type that a file name's extension gives (case does not matter);
// empty for an extension that is not known.
std::string TypeByExtension(std::string_view name);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds.
std::string FormatHTTPDate(Time t);
// Also reads the two older forms HTTP allows; nullopt for anything else.
std::optional<Time> ParseHTTPDate(std::string_view s);

// The answer to req with data as the content called name: the type from the
// extension (else sniffed from the data); Last-Modified when modified is set
// (a zero Time leaves it out) and ETag when etag is (a quoted tag such as
// "\"v1\"" or "W/\"v1\""); If-Unmodified-Since, If-None-Match (only with an
// etag; it then outranks If-Modified-Since), If-Modified-Since, If-Range, and
// single or multiple byte ranges of a GET or HEAD.
Response ServeContent(const Request& req, std::string_view name, std::string_view data, Time modified,
                      std::string_view etag = {});

// Answers ex with the file at path as the content called name, by
// ServeContent's rules, with Last-Modified from the file and an ETag from its
// size and modification time. The body is read from the file a piece at a
// time while it is written; a read failure after the head has gone cuts the
// reply short. headers go with every answer about the file (Cache-Control,
// say). A path that names no regular file is answered 404 "404 page not
// found", one that may not be read 403, any other failure 500. path is used
// as given: names from outside must be checked before they become one.
void ServeFile(Exchange& ex, std::string_view name, const std::string& path, const Headers& headers = {});

// The plain-text error answer of file serving: the message and a line end,
// marked not to be sniffed.
Response TextError(int status, std::string_view message);

}  // namespace base::http
