// AWS Signature Version 4 for S3 requests sent with an Authorization header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/httpclient.h"

namespace stw::s3 {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // a secret: never logged
};

// What a signature covers of one request.
struct Signable {
  std::string Method;
  std::string Path;                                        // escaped as it is sent (EscapePath)
  std::vector<std::pair<std::string, std::string>> Query;  // unescaped names and values
  // Every header to sign, "Host", "X-Amz-Date" and "X-Amz-Content-Sha256"
  // included; names in any letter case.
  std::vector<http::Header> Headers;
  std::string PayloadSHA256;  // lower-case hexadecimal
};

// RFC 3986 escaping: everything but letters, digits and "-._~" as %XX.
std::string Escape(std::string_view s);
// The same, keeping "/" (an object path).
std::string EscapePath(std::string_view path);
// The query in canonical form: escaped pairs sorted by name, then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

std::string CanonicalRequest(const Signable& request);
// The lower-cased, sorted header names joined with ";".
std::string SignedHeaders(const Signable& request);
std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view canonical_request);
std::string Signature(std::string_view secret_key, std::string_view amz_date,
                      std::string_view region, std::string_view string_to_sign);

// The Authorization header's value for the request, whose headers must
// carry amz_date as X-Amz-Date.
std::string Authorization(const Credentials& credentials, std::string_view region,
                          std::string_view amz_date, const Signable& request);

}  // namespace stw::s3
