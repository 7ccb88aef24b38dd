/*
 * Signing runs as a chain: Authorization turns the request into canonical text, StringToSign wraps
 * that text's hash with the time and scope, and Signature signs the result with a derived key.
 * CanonicalRequest and SignedHeaders both walk CanonicalHeaders, so the names announced are
 * exactly the names hashed. No state is kept between calls, so one amz_date has to be used
 * throughout, and the request must be sent just as it was described here.
 */
#include "platform/s3/sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"

namespace stw::s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". A "%" is escaped too, which means text must
// pass through only once: "%20" would become "%2520".
std::string EscapeKeeping(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += c;
    } else {
      // Where char is signed, a byte such as 0xC3 is negative and would index in front of kHex;
      // the unsigned copy keeps both halves within 0 to 15.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Header values with surrounding blanks removed and inner runs of blanks
// made one space.
std::string CanonicalValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : text::TrimSpace(value)) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so "a \t b"
      // gives "a b".
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-cased names in order, each with its values joined by ",".
std::map<std::string, std::string> CanonicalHeaders(const Signable& request) {
  // The map sorts by lower-cased name, and repeated headers meet in one entry with their values in
  // request order.
  std::map<std::string, std::string> headers;
  for (const auto& h : request.Headers) {
    std::string& value = headers[text::ToLower(h.name)];
    if (!value.empty()) value += ',';
    value += CanonicalValue(h.value);
  }
  return headers;
}

std::string DateOf(std::string_view amz_date) { return std::string(amz_date.substr(0, 8)); }

std::string Scope(std::string_view amz_date, std::string_view region) {
  return fmt::format("{}/{}/{}/aws4_request", DateOf(amz_date), region, kService);
}

}  // namespace

std::string Escape(std::string_view s) { return EscapeKeeping(s, false); }
std::string EscapePath(std::string_view path) { return EscapeKeeping(path, true); }

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> escaped;
  escaped.reserve(query.size());
  for (const auto& [name, value] : query) escaped.emplace_back(Escape(name), Escape(value));
  // Sorted after escaping because the order of the escaped bytes counts: "/" follows "-" when raw,
  // but as "%2F" it comes before it.
  std::sort(escaped.begin(), escaped.end());
  std::string out;
  for (const auto& [name, value] : escaped) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string SignedHeaders(const Signable& request) {
  std::string out;
  for (const auto& [name, value] : CanonicalHeaders(request)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const Signable& request) {
  std::string headers;
  for (const auto& [name, value] : CanonicalHeaders(request))
    headers.append(name).append(":").append(value).append("\n");
  // Each header line already ends in a newline, so the one after the headers leaves an empty line
  // before the signed names. The path goes in as given, since escaping it again would change its
  // "%" signs.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.Method,
                     request.Path.empty() ? "/" : request.Path, CanonicalQuery(request.Query),
                     headers, SignedHeaders(request), request.PayloadSHA256);
}

std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, Scope(amz_date, region),
                     crypto::Sha256Hex(canonical_request));
}

std::string Signature(std::string_view secret_key, std::string_view amz_date,
                      std::string_view region, std::string_view string_to_sign) {
  // Each raw digest becomes the key of the next step, so the order is fixed and the final key is
  // good for one day, region and service only. Only the last digest is written as hexadecimal.
  std::string key = crypto::HmacSha256("AWS4" + std::string(secret_key), DateOf(amz_date));
  key = crypto::HmacSha256(key, region);
  key = crypto::HmacSha256(key, kService);
  key = crypto::HmacSha256(key, "aws4_request");
  return crypto::HexEncode(crypto::HmacSha256(key, string_to_sign));
}

std::string Authorization(const Credentials& credentials, std::string_view region,
                          std::string_view amz_date, const Signable& request) {
  const std::string to_sign = StringToSign(amz_date, region, CanonicalRequest(request));
  return fmt::format("{} Credential={}/{},SignedHeaders={},Signature={}", kAlgorithm,
                     credentials.AccessKeyID, Scope(amz_date, region), SignedHeaders(request),
                     Signature(credentials.SecretAccessKey, amz_date, region, to_sign));
}

}  // namespace stw::s3
