#include "services/stowline-worker/config/reader.h"

#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/controladdress/address.h"

namespace stw::config {

std::string Reader::Str(std::string_view name, std::string_view def) const {
  if (const auto value = lookup_(name)) {
    const std::string_view trimmed = text::TrimSpace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(def);
}

std::vector<std::string> Reader::List(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& piece : text::Split(Str(name), ',')) {
    const std::string_view trimmed = text::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

int64_t Reader::Integer(std::string_view name, int64_t def, int64_t min, int64_t max) {
  const std::string value = Str(name);
  if (value.empty()) return def;
  const auto parsed = text::ParseDecimal(value);
  if (!parsed || *parsed < min || *parsed > max) {
    Failf("{}={} must be a whole number from {} to {}", name, text::Quote(value), min, max);
    return def;
  }
  return *parsed;
}

std::chrono::nanoseconds Reader::Duration(std::string_view name, std::chrono::nanoseconds def) {
  const std::string value = Str(name);
  if (value.empty()) return def;
  const auto parsed = text::ParseDuration(value);
  if (!parsed || parsed->count() <= 0) {
    Failf("{}={} must be a positive duration such as 144h", name, text::Quote(value));
    return def;
  }
  return *parsed;
}

std::optional<bool> Reader::BooleanWord(std::string_view value) {
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    return false;
  }
  return std::nullopt;
}

bool Reader::Boolean(std::string_view name, bool def) {
  const std::string value = Str(name);
  if (value.empty()) return def;
  if (const auto word = BooleanWord(value)) return *word;
  Failf("{}={} must be true or false", name, text::Quote(value));
  return def;
}

void Reader::HTTPURL(std::string_view name, std::string_view value) {
  const auto parsed = url::Parse(value);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty()) {
    return;
  }
  // An address with a password is shown masked.
  Failf("{} {} is not an http(s) URL", name, text::Quote(url::RedactText(value)));
}

std::string Reader::ControlPlane() {
  const std::string value = Str("STW_CONTROL_PLANE_URL");
  if (value.empty()) return "";
  auto normalised = controladdress::ParseURL(value);
  if (!normalised) {
    Failf("STW_CONTROL_PLANE_URL: {}", normalised.error().Message());
    return "";
  }
  return *normalised;
}

config::S3 Reader::S3() {
  config::S3 s3;
  s3.Endpoint = Str("BACKUP_S3_ENDPOINT");
  s3.Bucket = Str("BACKUP_S3_BUCKET");
  s3.Prefix = Str("BACKUP_S3_PREFIX");
  s3.Region = Str("BACKUP_S3_REGION");
  s3.AccessKeyID = Str("BACKUP_S3_ACCESS_KEY_ID");
  s3.SecretAccessKey = Str("BACKUP_S3_SECRET_ACCESS_KEY");
  s3.UseSSL = Boolean("BACKUP_S3_USE_SSL", true);

  if (const size_t sep = s3.Endpoint.find("://"); sep != std::string::npos) {
    const std::string scheme = text::ToLowerUnicode(s3.Endpoint.substr(0, sep));
    const bool explicit_ssl = Present("BACKUP_S3_USE_SSL");
    if (scheme == "http") {
      if (explicit_ssl && s3.UseSSL)
        Failf("BACKUP_S3_ENDPOINT uses http but BACKUP_S3_USE_SSL is true");
      s3.UseSSL = false;
    } else if (scheme == "https") {
      if (explicit_ssl && !s3.UseSSL) {
        Failf("BACKUP_S3_ENDPOINT uses https but BACKUP_S3_USE_SSL is false");
      }
      s3.UseSSL = true;
    } else {
      Failf("BACKUP_S3_ENDPOINT {} has an unsupported scheme",
            text::Quote(url::RedactText(s3.Endpoint)));
    }
    s3.Endpoint = s3.Endpoint.substr(sep + 3);
    if (s3.Endpoint.ends_with("/")) s3.Endpoint.pop_back();
  }
  const std::pair<std::string_view, const std::string*> required[] = {
      {"BACKUP_S3_ENDPOINT", &s3.Endpoint},
      {"BACKUP_S3_BUCKET", &s3.Bucket},
      {"BACKUP_S3_ACCESS_KEY_ID", &s3.AccessKeyID},
      {"BACKUP_S3_SECRET_ACCESS_KEY", &s3.SecretAccessKey},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) Failf("BACKUP_SINK=s3 needs {}", name);
  }
  return s3;
}

Error Reader::Problems() const {
  if (problems_.empty()) return {};
  return Errorf("invalid worker configuration: {}", Join(problems_));
}

}  // namespace stw::config
