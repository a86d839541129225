#include "runner/crash/uploader/multipart_form.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A boundary is at most 70 characters long (RFC 2046): "VELKO-" and the hex
// digits of at most 32 bytes.
constexpr size_t kMaxBoundaryBytes = 32;

// Keeps printable ASCII but '"' and '\\': with no CR or LF a text cannot
// start a line that looks like a delimiter, and with no quote or backslash a
// name cannot leave its quoted string.
std::string Clean(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') continue;
    clean += c;
  }
  return clean;
}

}  // namespace

std::string MultipartBoundary(const unsigned char* random, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (size > kMaxBoundaryBytes) size = kMaxBoundaryBytes;
  std::string boundary = "VELKO-";
  for (size_t i = 0; i < size; ++i) {
    boundary += kHex[random[i] >> 4];
    boundary += kHex[random[i] & 0x0f];
  }
  return boundary;
}

MultipartForm MakeMultipartForm(const std::vector<FormField>& fields,
                                std::string_view file_field,
                                std::string_view file_name,
                                std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary) + "\r\n";
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + std::string(boundary);
  for (const FormField& field : fields) {
    form.head += delimiter;
    form.head += "Content-Disposition: form-data; name=\"" + Clean(field.name) +
                 "\"\r\n\r\n";
    form.head += Clean(field.value);
    form.head += "\r\n";
  }
  form.head += delimiter;
  form.head += "Content-Disposition: form-data; name=\"" + Clean(file_field) +
               "\"; filename=\"" + Clean(file_name) + "\"\r\n";
  form.head += "Content-Type: application/octet-stream\r\n\r\n";
  form.tail = "\r\n--" + std::string(boundary) + "--\r\n";
  return form;
}
