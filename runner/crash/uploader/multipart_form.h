// The body of a crash upload as Crashpad-compatible servers take it: an HTTP
// multipart/form-data body with text fields and one file part. The file's
// bytes are not copied here: the body is `head`, the file, then `tail`, so the
// uploader streams the dump from disk between the two.
//
//   MultipartForm form = MakeMultipartForm(
//       {{"prod", "VELKO"}, {"ver", "1.6.0+2056"}}, "upload_file_minidump",
//       "VELKO-20261216T163640Z-4242.dmp", boundary);
//   // Content-Type: form.content_type; length head + file + tail
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FormField {
  std::string name;
  std::string value;
};

struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string head;          // the fields and the file part's header
  std::string tail;          // after the file's bytes: the closing delimiter
};

// Random bytes (at least 16) make a boundary of "VELKO-" and their hex digits.
std::string MultipartBoundary(const unsigned char* random, size_t size);

// `fields` in order, then the file part `file_field` named `file_name`
// (application/octet-stream). Names, values and the file name are our own
// texts: printable ASCII without '"' or '\\'; CR, LF and quotes are dropped
// from them so no part can end early.
MultipartForm MakeMultipartForm(const std::vector<FormField>& fields,
                                std::string_view file_field,
                                std::string_view file_name,
                                std::string_view boundary);
