#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/s3/client.h"
#include "platform/s3/sigv4.h"
#include "platform/s3/xml.h"
#include "platform/text/html.h"
#include "tests/support/s3_server.h"
#include "tests/support/temp_dir.h"

namespace stw::s3 {
namespace {

using namespace std::chrono_literals;
using stw::testing::S3Server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE",
                                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

Signable Example(std::string method, std::string path,
                 std::vector<std::pair<std::string, std::string>> query,
                 std::vector<http::Header> headers, std::string payload = kEmptySHA256) {
  headers.push_back({"Host", "examplebucket.s3.amazonaws.com"});
  headers.push_back({"x-amz-date", "20130524T000000Z"});
  headers.push_back({"x-amz-content-sha256", payload});
  return {std::move(method), std::move(path), std::move(query), std::move(headers),
          std::move(payload)};
}

// The worked examples of the S3 Signature Version 4 documentation.
TEST(SigV4Test, DocumentedExamplesSignAlike) {
  struct Case {
    std::string name;
    Signable request;
    std::string signed_headers, signature;
  };
  const Case cases[] = {
      {"GET object", Example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       Example("PUT", EscapePath("/test$file.text"), {},
               {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
               crypto::Sha256Hex("Welcome to Amazon S3.")),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET lifecycle", Example("GET", "/", {{"lifecycle", ""}}, {}),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", Example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Authorization(kExampleCredentials, "us-east-1", "20130524T000000Z", c.request),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
            c.signed_headers + ",Signature=" + c.signature)
        << c.name;
  }
  EXPECT_EQ(
      CanonicalRequest(cases[1].request),
      "PUT\n"
      "/test%24file.text\n"
      "\n"
      "date:Fri, 24 May 2013 00:00:00 GMT\n"
      "host:examplebucket.s3.amazonaws.com\n"
      "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
      "x-amz-date:20130524T000000Z\n"
      "x-amz-storage-class:REDUCED_REDUNDANCY\n"
      "\n"
      "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
      "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(StringToSign("20130524T000000Z", "us-east-1", CanonicalRequest(cases[2].request)),
            "AWS4-HMAC-SHA256\n"
            "20130524T000000Z\n"
            "20130524/us-east-1/s3/aws4_request\n"
            "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca");
}

TEST(SigV4Test, EscapingAndCanonicalForms) {
  EXPECT_EQ(Escape("a b/c~d_e.f-g+h=&%"), "a%20b%2Fc~d_e.f-g%2Bh%3D%26%25");
  EXPECT_EQ(EscapePath("/bucket/backups/x y/é"), "/bucket/backups/x%20y/%C3%A9");
  EXPECT_EQ(CanonicalQuery({{"uploadId", "a/b=c"}, {"partNumber", "10"}, {"uploads", ""}}),
            "partNumber=10&uploadId=a%2Fb%3Dc&uploads=");
  EXPECT_EQ(
      AmzDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 890ms),
      "20260304T050607Z");
  // Header values are trimmed and inner blanks folded; repeated names join.
  const Signable folded{"GET", "/", {}, {{"X-Custom", "  a   b  "}, {"x-custom", "c"}}, ""};
  EXPECT_THAT(CanonicalRequest(folded), HasSubstr("\nx-custom:a b,c\n"));
}

TEST(XmlTest, ElementTextFindsWholeElementsAndDecodesEntities) {
  const std::string doc = R"(<?xml version="1.0"?><Error><CodeX>no</CodeX><Code>NoSuchKey</Code>)"
                          R"(<Message>The key &lt;a&amp;b&gt; &#233;&#x41;</Message><Empty/>)"
                          R"(<Status attr="1">Enabled</Status></Error>)";
  EXPECT_EQ(ElementText(doc, "Code"), "NoSuchKey");
  EXPECT_EQ(ElementText(doc, "Message"),
            "The key <a&b> \xC3\xA9"
            "A");
  EXPECT_EQ(ElementText(doc, "Empty"), "");
  EXPECT_EQ(ElementText(doc, "Status"), "Enabled");
  EXPECT_EQ(ElementText(doc, "Missing"), std::nullopt);
  const std::string listing = R"(<ListBucketResult><Contents><Key>a&amp;b</Key></Contents>)"
                              R"(<Contents><KeyCount>2</KeyCount><Key/></Contents>)"
                              R"(<Contents><Key>c</Key></Contents></ListBucketResult>)";
  EXPECT_EQ(ElementTexts(listing, "Key"), (std::vector<std::string>{"a&b", "", "c"}));
  EXPECT_TRUE(ElementTexts(listing, "Missing").empty());
  EXPECT_EQ(text::EscapeXML(R"("a"<&>')"), "&quot;a&quot;&lt;&amp;&gt;&apos;");
}

std::unique_ptr<Client> NewClient(const std::string& endpoint,
                                  const std::string& secret = S3Server::kSecretKey) {
  auto client =
      Client::New({.Endpoint = endpoint, .UseSSL = false, .Keys = {S3Server::kAccessKey, secret}});
  if (!client) throw std::runtime_error(client.error().Message());
  return std::move(*client);
}

ReadFunc FromString(const std::string& data) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos](char* buf, size_t n) -> Result<size_t> {
    const size_t take = std::min(n, data.size() - *pos);
    std::copy_n(data.data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

std::string ReadAll(ObjectReader& reader) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) throw std::runtime_error(n.error().Message());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(S3ClientTest, EveryOperationIsSignedAsTheStoreExpects) {
  stw::testing::TempDir dir;
  S3Server server(S3Server::Kind::kSignatureChecking, dir.str(), {"backups"});
  auto client = NewClient(server.Endpoint());
  EXPECT_EQ(client->BucketExists(Background(), "backups"), true);
  EXPECT_EQ(client->BucketExists(Background(), "nothing-here"), false);
  ASSERT_TRUE(client->GetBucketVersioning(Background(), "backups").has_value());

  std::string big(11 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    const std::string content;
  };
  const Case cases[] = {{"prefix/with space/small.bundle", "small content"},
                        {"multi__part.bundle", big}};
  for (const auto& c : cases) {
    const PutOptions options{.UserMetadata = {{"sha256", crypto::Sha256Hex(c.content)}},
                             .ContentType = "application/octet-stream",
                             .PartSize = 5 * 1024 * 1024};
    auto put = client->PutObject(Background(), "backups", c.name, FromString(c.content),
                                 static_cast<int64_t>(c.content.size()), options);
    ASSERT_TRUE(put.has_value()) << c.name << ": " << put.error().Message();
    auto info = client->StatObject(Background(), "backups", c.name);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(info->UserMetadata.at("sha256"), crypto::Sha256Hex(c.content)) << c.name;
    auto reader = client->GetObject(Background(), "backups", c.name);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    EXPECT_TRUE(ReadAll(**reader) == c.content) << c.name;
    // A copy has the content and the metadata.
    const std::string copy = c.name + ".copy";
    auto copied = client->CopyObject(Background(), "backups", c.name, copy);
    ASSERT_TRUE(copied.has_value()) << copied.error().Message();
    auto copy_info = client->StatObject(Background(), "backups", copy);
    ASSERT_TRUE(copy_info.has_value()) << copy_info.error().Message();
    EXPECT_EQ(copy_info->UserMetadata.at("sha256"), crypto::Sha256Hex(c.content)) << c.name;
    auto copy_reader = client->GetObject(Background(), "backups", copy);
    ASSERT_TRUE(copy_reader.has_value()) << copy_reader.error().Message();
    EXPECT_TRUE(ReadAll(**copy_reader) == c.content) << c.name;
    ASSERT_TRUE(client->RemoveObject(Background(), "backups", copy).has_value());
    ASSERT_TRUE(client->RemoveObject(Background(), "backups", c.name).has_value());
    EXPECT_TRUE(IsNotFound(client->StatObject(Background(), "backups", c.name).error()));
  }

  auto forged = NewClient(server.Endpoint(), "not-the-secret");
  auto refused = forged->PutObject(Background(), "backups", "x.bundle", FromString("x"), 1, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("SignatureDoesNotMatch: "));
  EXPECT_EQ(As<ErrorResponse>(refused.error())->StatusCode, 403);
  EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("not-the-secret")));
}

TEST(S3ClientTest, MissingObjectsAreNotFound) {
  stw::testing::TempDir dir;
  S3Server server(S3Server::Kind::kBehaviour, dir.str(), {"backups"});
  auto client = NewClient(server.Endpoint());
  EXPECT_TRUE(IsNotFound(client->StatObject(Background(), "backups", "none").error()));
  auto get = client->GetObject(Background(), "backups", "none");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(IsNotFound(get.error()));
  EXPECT_EQ(As<ErrorResponse>(get.error())->Code, "NoSuchKey");
  EXPECT_TRUE(client->RemoveObject(Background(), "backups", "none").has_value());
  auto copied = client->CopyObject(Background(), "backups", "none", "other");
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(IsNotFound(copied.error()));
  // The versioning answer of this store has no status at all.
  EXPECT_EQ(client->GetBucketVersioning(Background(), "backups"), "");
}

// A store that starts multipart uploads but never answers a part, and
// records the aborts it receives.
class StallingStore {
 public:
  StallingStore() {
    server_.Post("/backups/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>",
          "application/xml");
    });
    server_.Put("/backups/big", [this](const httplib::Request&, httplib::Response&) {
      for (int i = 0; i < 400 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
    });
    server_.Delete("/backups/big", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("uploadId") == "up-1") ++aborts_;
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StallingStore() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int aborts() const { return aborts_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> aborts_{0};
};

TEST(S3ClientTest, AStalledUploadEndsAtItsTimeOutAndIsAborted) {
  StallingStore store;
  auto client = NewClient(store.Endpoint());
  const std::string content(3 * 1024, 'x');
  auto [ctx, cancel] = WithTimeout(Background(), 1500ms);
  auto put =
      client->PutObject(ctx, "backups", "big", FromString(content), 3 * 1024, {.PartSize = 1024});
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(Is(put.error(), ErrDeadlineExceeded)) << put.error().Message();
  EXPECT_EQ(store.aborts(), 1);
}

}  // namespace
}  // namespace stw::s3
