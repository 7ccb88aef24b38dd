// The records a sink keeps, read without the state file: each record is
// trusted only as far as it describes its own archive, and one that does
// not is refused, never used.
#include "services/stowline-worker/readback/sink_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/verifier.h"
#include "services/stowline-worker/sink/local.h"
#include "services/stowline-worker/state/record.h"
#include "tests/support/temp_dir.h"

namespace stw::readback {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SinkRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "sink");
    auto local = sink::Local::NewLocal((dir_ / "sink").string());
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    sink_ = std::move(*local);
  }

  void Put(const std::string& key, const std::string& content) {
    sink::StringReadStream in(content);
    ASSERT_TRUE(sink_
                    ->Put(Background(), key, in, static_cast<int64_t>(content.size()),
                          crypto::Sha256Hex(content))
                    .has_value())
        << key;
  }

  // The row of name's archive key, describing content.
  static state::Repo Row(const std::string& name, const std::string& key,
                         const std::string& content) {
    state::Repo row;
    row.FullName = name;
    row.DisplayName = name;
    row.ArchiveFormat = "tar.gz";
    row.ArchiveKey = key;
    row.ArchiveSHA256 = crypto::Sha256Hex(content);
    row.ArchiveSize = static_cast<int64_t>(content.size());
    row.Status = "ok";
    return row;
  }

  stw::testing::TempDir dir_;
  std::unique_ptr<sink::Local> sink_;
};

TEST_F(SinkRecordsTest, ARecordThatDoesNotDescribeItsArchiveIsRefused) {
  Put("o__good.tar.gz", "good archive");
  const state::Repo good = Row("o/good", "o__good.tar.gz", "good archive");
  Put(state::RecordKey(good.ArchiveKey), state::FormatRecord(good));
  // Its archive was replaced and the record not (or the other way round).
  Put("o__stale.tar.gz", "the content now stored");
  const state::Repo stale = Row("o/stale", "o__stale.tar.gz", "the content recorded");
  Put(state::RecordKey(stale.ArchiveKey), state::FormatRecord(stale));
  // A record copied under another archive's name.
  Put("o__copy.tar.gz.record", state::FormatRecord(good));
  // Sealed, with no identity to open it.
  Put("o__sealed.tar.gz.record", "age-encryption.org/v1\n-> X25519 abc\n");
  std::string later = state::FormatRecord(Row("o/later", "o__later.tar.gz", "x"));
  later.replace(later.find(R"("version":1)"), 11, R"("version":9)");
  Put("o__later.tar.gz.record", later);

  std::ostringstream out;
  SinkRecords records(out, *sink_, nullptr);
  auto rows = records.Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], good);
  EXPECT_EQ((*rows)[1].FullName, "o/stale");
  EXPECT_EQ(records.Refused(), 3);
  EXPECT_THAT(out.str(), HasSubstr("[WARN] record o__copy.tar.gz.record not used: it describes the "
                                   "archive o__good.tar.gz, which is not its own\n"));
  EXPECT_THAT(out.str(), HasSubstr("[WARN] record o__sealed.tar.gz.record not used: it is "
                                   "encrypted; set BACKUP_DECRYPT_IDENTITY to read it\n"));
  EXPECT_THAT(out.str(), HasSubstr("[WARN] record o__later.tar.gz.record not used: record: "
                                   "written in version 9"));
  EXPECT_FALSE(records.Save(Background(), good).has_value());

  // The stale record's digest is checked against the archive, as the state
  // file's would be: the archive is reported damaged, not trusted.
  out.str("");
  Verifier verifier(out, records, *sink_, {}, archive::Maker{{}, {}, (dir_ / "work").string()},
                    true, {}, {});
  auto verified = verifier.Run(Background(), {});
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(cli::ExitCode(verified.error()), 1);
  EXPECT_THAT(out.str(), HasSubstr("damaged"));
  EXPECT_THAT(out.str(), HasSubstr("o/stale"));
  EXPECT_THAT(out.str(), Not(HasSubstr("o/later")));
}

}  // namespace
}  // namespace stw::readback
