/*
 * Tests the S3 sink against local servers: first the conformance suite shared by sinks, then what
 * is special to S3, such as prefixes, versioning warnings, metadata and paged listings. Options
 * gives working settings that tests change where they need to, and the Put helper stores a string
 * through the sink. S3Server plays the store, while VersioningStore answers only what NewS3 asks
 * on opening. Aws reaches the same server without the sink, to check what it stored and to plant
 * objects it did not write.
 */
#include "services/stowline-worker/sink/s3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/sink/conformance.h"
#include "tests/support/s3_server.h"
#include "tests/support/temp_dir.h"

namespace stw::sink {
namespace {

using namespace std::chrono_literals;
using stw::testing::Aws;
using stw::testing::S3Server;
using stw::testing::TempDir;
using ::testing::HasSubstr;

S3Options Options(const std::string& endpoint, const std::string& prefix = "") {
  return {.Endpoint = endpoint,
          .UseSSL = false,
          .Bucket = "backups",
          .Prefix = prefix,
          .AccessKeyID = S3Server::kAccessKey,
          .SecretAccessKey = S3Server::kSecretKey,
          .Log = logging::Logger()};
}

INSTANTIATE_TEST_SUITE_P(
    S3, SinkConformance,
    ::testing::Values(SinkUnderTest{
        "s3",
        [](const std::string& scratch) -> std::shared_ptr<Sink> {
          auto server = std::make_shared<S3Server>(S3Server::Kind::kBehaviour, scratch + "/store",
                                                   std::vector<std::string>{"backups"});
          // The prefix becomes "conformance/", so the whole suite runs with a non-empty one.
          auto sink = S3::NewS3(Background(), Options(server->Endpoint(), "/conformance/"));
          // A fatal ASSERT returns without a value and does not compile in a function that returns
          // one, so a failed start is thrown.
          if (!sink) throw std::runtime_error(sink.error().Message());
          // The server stops when the sink is gone.
          return std::shared_ptr<Sink>(sink->release(), [server](Sink* s) { delete s; });
        }}),
    [](const auto& param_info) { return param_info.param.name; });

// Size and digest are taken from the content itself, so a put that fails here does not fail for a
// mismatch between them.
Status Put(Sink& sink, const std::string& key, const std::string& content) {
  MemoryStream in(content);
  return sink.Put(Background(), key, in, static_cast<int64_t>(content.size()),
                  crypto::Sha256Hex(content));
}

TEST(S3SinkTest, PrefixesAreNormalised) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""}, {"///", ""}, {"///a/b//", "a/b/"}, {"x", "x/"}, {"a//b", "a//b/"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizePrefix(c.in), c.out) << c.in;
}

TEST(S3SinkTest, OpeningNeedsItsSettingsAndTheBucket) {
  struct Case {
    S3Options options;
    std::string want;
  };
  // Nothing needs to listen on this port: NewS3 returns on the missing setting before it creates a
  // client.
  S3Options no_key = Options("127.0.0.1:1");
  no_key.SecretAccessKey.clear();
  S3Options no_bucket = Options("127.0.0.1:1");
  no_bucket.Bucket.clear();
  const Case cases[] = {
      {Options(""), "s3 sink: BACKUP_S3_ENDPOINT and BACKUP_S3_BUCKET are required"},
      {no_bucket, "s3 sink: BACKUP_S3_ENDPOINT and BACKUP_S3_BUCKET are required"},
      {no_key, "s3 sink: BACKUP_S3_ACCESS_KEY_ID and BACKUP_S3_SECRET_ACCESS_KEY are required"},
  };
  for (const auto& c : cases) {
    auto opened = S3::NewS3(Background(), c.options);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), c.want);
  }

  TempDir dir;
  S3Server server(S3Server::Kind::kBehaviour, dir.str(), {"backups"});
  // These settings are complete, so the refusal must come from the store's answer about the
  // bucket.
  S3Options missing = Options(server.Endpoint());
  missing.Bucket = "elsewhere";
  auto refused = S3::NewS3(Background(), missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "s3 sink: bucket elsewhere does not exist; create it (private) first");
}

// A store that has the bucket and answers its versioning with status, or
// fails to when status is empty.
class VersioningStore {
 public:
  // Binds before the thread starts, so port_ is known and status_ is set by the time a request can
  // arrive. The wait at the end keeps a test from using the store before it runs.
  explicit VersioningStore(std::string status) : status_(std::move(status)) {
    server_.Get("/backups", [this](const httplib::Request& req, httplib::Response& res) {
      // httplib passes HEAD requests to the Get handlers as well. Returning with nothing set
      // leaves the answer a plain success.
      if (req.method == "HEAD") return;  // the bucket exists
      if (status_.empty()) {
        res.status = 500;
        res.set_content("<Error><Code>InternalError</Code><Message>down</Message></Error>",
                        "application/xml");
        return;
      }
      res.set_content(
          "<VersioningConfiguration><Status>" + status_ + "</Status></VersioningConfiguration>",
          "application/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~VersioningStore() {
    // Stopping comes first because it makes listen_after_bind return; otherwise join would wait
    // forever. Without the join, destroying a running thread_ would end the process.
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string status_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(S3SinkTest, ABucketWithoutVersioningOpensWithAWarning) {
  // An empty want means that nothing may be logged. Otherwise it is the end of the log line, from
  // the message on, with the bucket and either the status or the store's error.
  struct Case {
    std::string status, want;
  };
  const Case cases[] = {
      {"Enabled", ""},
      {"Suspended",
       R"("msg":"S3 bucket versioning is not enabled; a replaced archive (for example after a destructive force-push on GitHub) cannot be recovered; enable versioning on the bucket, with a lifecycle rule that expires old versions","service":"t","bucket":"backups","status":"Suspended"})"},
      {"",
       R"("msg":"Could not check S3 bucket versioning; a replaced archive (for example after a destructive force-push on GitHub) cannot be recovered; enable versioning on the bucket, with a lifecycle rule that expires old versions","service":"t","bucket":"backups","error":"InternalError: down"})"},
  };
  for (const auto& c : cases) {
    VersioningStore store(c.status);
    // A fresh stream for each case keeps one warning out of the next case. The service field added
    // below appears in the wanted text.
    std::ostringstream log;
    S3Options options = Options(store.Endpoint());
    options.Log = logging::Logger(logging::Level::kInfo, &log).With({{"service", "t"}});
    auto opened = S3::NewS3(Background(), options);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    // An empty substring is found in any string, so the silent case has to compare the whole log.
    if (c.want.empty()) {
      EXPECT_EQ(log.str(), "") << c.status;
    } else {
      EXPECT_THAT(log.str(), HasSubstr(c.want)) << c.status;
    }
  }
}

TEST(S3SinkTest, AnIndependentClientAgreesWithWhatTheSinkStores) {
  TempDir dir;
  S3Server server(S3Server::Kind::kBehaviour, dir.str(), {"backups"});
  // The prefix becomes "team/github/": the outer slashes go and the inner one stays. The commands
  // below name the objects by that full path.
  auto sink = std::move(*S3::NewS3(Background(), Options(server.Endpoint(), "///team/github//")));
  const std::string content = "bundle bytes\n";
  ASSERT_TRUE(Put(*sink, "octo__repo.bundle", content).has_value());

  const std::string head = Aws(server, {"s3api", "head-object", "--bucket", "backups", "--key",
                                        "team/github/octo__repo.bundle"});
  EXPECT_THAT(head, HasSubstr(R"("sha256": ")" + crypto::Sha256Hex(content) + "\""));
  EXPECT_THAT(head, HasSubstr(R"("ContentType": "application/octet-stream")"));
  EXPECT_THAT(head, HasSubstr(R"("ContentLength": 13)"));
  EXPECT_EQ(Aws(server, {"s3", "cp", "s3://backups/team/github/octo__repo.bundle", "-"}), content);

  // Objects of other tools: without the checksum, or with it under another
  // letter case.
  const auto file = dir.Write("upload", "theirs");
  Aws(server, {"s3", "cp", file.string(), "s3://backups/team/github/plain__one.bundle"});
  // Six letters and 58 zeros make the 64 digits of a SHA-256. It need not be the digest of the
  // uploaded file, since Stat reports the metadata without reading the content.
  const std::string upper = "ABCDEF" + std::string(58, '0');
  Aws(server,
      {"s3api", "put-object", "--bucket", "backups", "--key", "team/github/cased__one.bundle",
       "--body", file.string(), "--metadata", "Sha256=" + upper});
  auto plain = sink->Stat(Background(), "plain__one.bundle");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, (Object{"plain__one.bundle", 6, ""}));
  EXPECT_EQ(sink->Stat(Background(), "cased__one.bundle")->SHA256, text::ToLower(upper));
  // Digest hashes the bytes it reads through Open, so it gives a checksum even where the metadata
  // has none.
  auto read = Digest(Background(), *sink, "plain__one.bundle", nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->SHA256, crypto::Sha256Hex("theirs"));
}

// A listing under a key prefix reads every page the store sends, and only
// the sink's own prefix: another sink's objects in the bucket are not its
// keys, nor are objects in folders below its prefix.
TEST(S3SinkTest, AListingUnderAKeyPrefixReadsEveryPageOfItsOwnPrefix) {
  TempDir dir;
  S3Server server(S3Server::Kind::kBehaviour, dir.str(), {"backups"});
  S3Options paged = Options(server.Endpoint(), "team");
  // Five matching keys at two a page take three pages; a listing that stopped after the first
  // would return only two.
  paged.ListPageSize = 2;
  auto sink = std::move(*S3::NewS3(Background(), paged));
  // "teams" begins with the letters of "team", so only the slash after the prefix keeps these
  // objects out of the first sink's listing.
  auto other = std::move(*S3::NewS3(Background(), Options(server.Endpoint(), "teams")));
  std::vector<std::string> keys;
  for (int i = 1; i <= 5; ++i) keys.push_back("o__r.bundle.inc-000" + std::to_string(i));
  for (const auto& key : keys) ASSERT_TRUE(Put(*sink, key, key).has_value()) << key;
  ASSERT_TRUE(Put(*sink, "p__r.bundle", "another repository").has_value());
  ASSERT_TRUE(Put(*other, "o__r.bundle.inc-0009", "another sink's").has_value());
  const auto file = dir.Write("upload", "below");
  // Without the prefix its name is "sub/o__r.bundle.inc-0008". The listing under "o__r." does not
  // match it, and the one under "" must drop it for its slash.
  Aws(server, {"s3", "cp", file.string(), "s3://backups/team/sub/o__r.bundle.inc-0008"});

  auto listed = sink->ListUnder(Background(), "o__r.");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, keys);
  auto all = sink->ListUnder(Background(), "");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // "p" sorts after "o", so appending this key keeps the expected list in the sorted order a
  // listing returns.
  keys.emplace_back("p__r.bundle");
  EXPECT_EQ(*all, keys);
}

TEST(S3SinkTest, ErrorsNameTheObjectAndHideTheSecret) {
  TempDir dir;
  S3Server server(S3Server::Kind::kSignatureChecking, dir.str(), {"backups"});
  S3Options options = Options(server.Endpoint(), "p");
  options.SecretAccessKey = "wrong-secret-value";
  // Opening only asks whether the bucket exists, which a wrong signature
  // already fails.
  auto opened = S3::NewS3(Background(), options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Message(), ::testing::StartsWith("s3 sink: check bucket backups: "));
  // NewS3 puts the client's error into its own message, so this also covers what the client writes
  // there.
  EXPECT_THAT(opened.error().Message(), ::testing::Not(HasSubstr("wrong-secret-value")));

  // This sink has to open while the server is up, since NewS3 asks for the bucket. Once the server
  // has stopped, the requests fail, and each error must give its operation and the object's name
  // with the prefix.
  auto sink = std::move(*S3::NewS3(Background(), Options(server.Endpoint(), "p")));
  server.Stop();
  auto put = Put(*sink, "a__b.bundle", "x");
  ASSERT_FALSE(put.has_value());
  EXPECT_THAT(put.error().Message(), ::testing::StartsWith("s3 sink: put p/a__b.bundle: "));
  EXPECT_THAT(sink->Stat(Background(), "a__b.bundle").error().Message(),
              ::testing::StartsWith("s3 sink: stat p/a__b.bundle: "));
  EXPECT_THAT(sink->Delete(Background(), "a__b.bundle").error().Message(),
              ::testing::StartsWith("s3 sink: delete p/a__b.bundle: "));
}

}  // namespace
}  // namespace stw::sink
