#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/age/encoding.h"
#include "platform/age/file.h"
#include "platform/age/header.h"
#include "platform/age/keys.h"
#include "platform/age/payload.h"
#include "platform/age/primitives.h"
#include "platform/age/stream.h"
#include "platform/crypto/crypto.h"
#include "tests/support/temp_dir.h"

namespace stw::age {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

int Sh(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

std::string Patterned(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return out;
}

void WriteBytes(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// An identity made by the real age-keygen: its file and its public key.
struct Keygen {
  std::string file;
  std::string recipient;
};
Keygen RealKey(const TempDir& dir, const std::string& name) {
  const std::string file = (dir / name).string();
  EXPECT_EQ(Sh("age-keygen -o " + file), 0);
  std::string recipient = ReadFile(file);
  recipient = recipient.substr(recipient.find("age1"));
  return {file, recipient.substr(0, recipient.find('\n'))};
}

std::vector<Identity> Identities(const std::string& file) {
  auto identities = ReadIdentityFile(file);
  EXPECT_TRUE(identities.has_value()) << identities.error().Message();
  return identities ? *identities : std::vector<Identity>{};
}

Recipient MustRecipient(const std::string& text) {
  auto recipient = Recipient::Parse(text);
  EXPECT_TRUE(recipient.has_value()) << recipient.error().Message();
  return *recipient;
}

TEST(AgeEncodingTest, KeysEncodeAsThePublishedExampleAndBase64IsCanonical) {
  const std::string identity_text =
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  auto identity = Identity::Parse(identity_text);
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  EXPECT_EQ(identity->Text(), identity_text);
  EXPECT_EQ(identity->PublicKey().Text(),
            "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  EXPECT_EQ(Bech32Decode(Bech32Encode("hrp", "any bytes"))->data, "any bytes");

  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"Zg", true},
                                         {"Zm8", true},
                                         {"Zm9v", true},
                                         {"Zh", false},     // unused bits set
                                         {"Zm9=", false},   // padding
                                         {"Zm9vY", false},  // a lone sixth bit group
                                         {"Zm 9", false}}) {
    EXPECT_EQ(Base64RawDecode(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(Base64RawEncode("foob"), "Zm9vYg");
  // One case throughout, and a good checksum.
  EXPECT_FALSE(Bech32Decode("age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwJ"));
  EXPECT_FALSE(Bech32Decode("age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwq"));
}

TEST(AgeKeysTest, RecipientListsAndIdentityFilesNeverRepeatASecret) {
  const std::string secret =
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  const std::string a = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  auto b = Identity::Generate();
  ASSERT_TRUE(b.has_value());
  const std::string b_text = b->PublicKey().Text();

  auto list = ParseRecipients(a + " , " + b_text + ",," + a, "SETTING");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->size(), 2u);  // the repeated key once
  auto lines = ParseRecipients("# team keys\n" + a + "  # laptop\n\n" + b_text + "\n", "keys.txt");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);

  auto pasted = ParseRecipients(a + "," + secret, "SETTING");
  ASSERT_FALSE(pasted.has_value());
  EXPECT_EQ(pasted.error().Message().find("GFPYYSJZ"), std::string::npos);
  EXPECT_NE(pasted.error().Message().find("private key"), std::string::npos);
  auto wrong = ParseRecipients("# keys\nage1nope", "keys.txt");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "keys.txt line 2: \"age1nope\" is not an age public key (age1…)");
  EXPECT_FALSE(ParseRecipients(" # nothing\n", "SETTING").has_value());

  TempDir dir;
  const fs::path file = dir.Write("key.txt", "# created: today\n# public key: " + a + "\n" +
                                                 secret + "\n" + "AGE-SECRET-KEY-1BROKEN\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto broken = ReadIdentityFile(file.string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("line 4"), std::string::npos);
  EXPECT_EQ(broken.error().Message().find("BROKEN"), std::string::npos);
  dir.Write("key.txt", secret + "\n");
  EXPECT_EQ(Identities(file.string()).front().PublicKey().Text(), a);
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  auto open = ReadIdentityFile(file.string());
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().Message().find("chmod 600"), std::string::npos);
}

// What this side writes the real age reads, and the other way round, for
// sizes around the chunk boundary.
TEST(AgeFileTest, TheRealAgeReadsWhatIsWrittenHereAndTheOtherWayRound) {
  TempDir dir;
  const Keygen one = RealKey(dir, "one.txt");
  const Keygen two = RealKey(dir, "two.txt");
  const std::vector<Recipient> both = {MustRecipient(one.recipient), MustRecipient(two.recipient)};
  for (const size_t size : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1,
                            3 * kChunkSize, 3 * kChunkSize + 17}) {
    SCOPED_TRACE(size);
    const std::string plain = Patterned(size);
    const fs::path in = dir / "plain";
    WriteBytes(in, plain);
    auto digest = EncryptFile(Background(), both, in.string(), (dir / "here.age").string());
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    EXPECT_EQ(digest->sha256, crypto::Sha256Hex(ReadFile(dir / "here.age")));
    EXPECT_EQ(static_cast<size_t>(digest->size), fs::file_size(dir / "here.age"));
    EXPECT_EQ(fs::status(dir / "here.age").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const Keygen* key : {&one, &two}) {
      fs::remove(dir / "out");
      ASSERT_EQ(Sh(fmt::format("age -d -i {} -o {} {}", key->file, (dir / "out").string(),
                               (dir / "here.age").string())),
                0);
      EXPECT_TRUE(ReadFile(dir / "out") == plain);
    }
    auto summary = InspectFile(Background(), (dir / "here.age").string());
    ASSERT_TRUE(summary.has_value()) << summary.error().Message();
    EXPECT_EQ(summary->x25519_recipients, 2u);

    ASSERT_EQ(Sh(fmt::format("age -r {} -o {} {}", two.recipient, (dir / "there.age").string(),
                             in.string())),
              0);
    ASSERT_TRUE(DecryptFile(Background(), Identities(two.file), (dir / "there.age").string(),
                            (dir / "back").string())
                    .has_value());
    EXPECT_TRUE(ReadFile(dir / "back") == plain);
    fs::remove(dir / "back");
  }
}

// A damaged, cut or foreign file is refused with a clear reason, and
// nothing is left under the output's name.
TEST(AgeFileTest, DamagedCutAndForeignFilesAreRefusedAndLeaveNothing) {
  TempDir dir;
  const Keygen key = RealKey(dir, "key.txt");
  const Keygen other = RealKey(dir, "other.txt");
  const std::string plain = Patterned(2 * kChunkSize + 100);
  WriteBytes(dir / "plain", plain);
  ASSERT_EQ(Sh(fmt::format("age -r {} -o {} {}", key.recipient, (dir / "good.age").string(),
                           (dir / "plain").string())),
            0);
  const std::string good = ReadFile(dir / "good.age");
  const size_t payload = good.find("\n--- ") + 5 + 43 + 1;

  struct Case {
    std::string name;
    std::string file;
    std::string identity;
    std::string reason;
  };
  auto flipped = [&](size_t at) {
    std::string out = good;
    out[at] = static_cast<char>(out[at] ^ 1);
    return out;
  };
  // Another base64 character: a flipped bit may make one that is none,
  // which the key's random text decides.
  auto changed = [&](size_t at) {
    std::string out = good;
    out[at] = out[at] == 'A' ? 'B' : 'A';
    return out;
  };
  const std::vector<Case> cases = {
      {"a byte of the first chunk", flipped(payload + 16 + 10), key.file, "chunk 0 was altered"},
      {"a byte of the last chunk", flipped(good.size() - 5), key.file, "last chunk was altered"},
      {"cut at a chunk's end", good.substr(0, payload + 16 + 2 * kSealedChunkSize), key.file,
       "cut short"},
      {"cut inside the nonce", good.substr(0, payload + 3), key.file, "cut short"},
      {"a character of the MAC", changed(payload - 10), key.file, "MAC does not match"},
      {"a character of the stanza's body", changed(good.find('\n', good.find("-> X25519")) + 3),
       key.file, "no identity given opens it"},
      {"another key", good, other.file, "no identity given opens it"},
      {"not an age file", "hello\n", key.file, "not an age file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "bad.age", c.file);
    const fs::path out = dir / "out";
    auto status =
        DecryptFile(Background(), Identities(c.identity), (dir / "bad.age").string(), out.string());
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().Message().find(c.reason), std::string::npos)
        << status.error().Message();
    EXPECT_FALSE(fs::exists(out));
  }
  // A stopped encryption leaves nothing either.
  WriteBytes(dir / "big", Patterned(1 << 20));
  auto [stopped, stop] = WithCancel(Background());
  stop();
  auto sealed = EncryptFile(stopped, {MustRecipient(key.recipient)}, (dir / "big").string(),
                            (dir / "big.age").string());
  ASSERT_FALSE(sealed.has_value());
  EXPECT_FALSE(fs::exists(dir / "big.age"));

  // Without the key: a cut that leaves no whole chunk sequence is seen (the
  // last chunk is 116 bytes, 16 of them its tag).
  WriteBytes(dir / "cut.age", good.substr(0, good.size() - 110));
  auto summary = InspectFile(Background(), (dir / "cut.age").string());
  ASSERT_FALSE(summary.has_value());
  EXPECT_NE(summary.error().Message().find("cut short or grown"), std::string::npos);
}

// Files built here from the primitives, to the format's rules, and checked
// by the real age as well: a stanza of an unknown kind is skipped; an empty
// chunk after a full one is no valid end.
std::string BuildFile(const Recipient& recipient, const std::string& plain, bool empty_last) {
  const std::string file_key(kFileKeySize, '\x2a');
  const std::string ephemeral(kX25519Size, '\x07');
  const std::string share = *X25519Public(ephemeral);
  const std::string shared = *X25519Shared(ephemeral, recipient.Key());
  ChaChaPoly wrap(Hkdf(shared, share + recipient.Key(), "age-encryption.org/v1/X25519"));
  std::vector<Stanza> stanzas(2);
  stanzas[0].args = {"future.example/kind", "a", "b"};
  stanzas[0].body = std::string(48, 'u');  // one full line, then an empty one
  stanzas[1].args = {"X25519", Base64RawEncode(share)};
  wrap.Seal({}, file_key, stanzas[1].body);
  std::string out = HeaderText(stanzas);
  EXPECT_NE(out.find("\n\n-> X25519"), std::string::npos);
  out += " " + Base64RawEncode(crypto::HmacSha256(MacKey(file_key), out)) + "\n";
  const std::string nonce(kPayloadNonceSize, '\x01');
  out += nonce;
  ChunkCipher chunks(file_key, nonce);
  for (size_t at = 0; at < plain.size(); at += kChunkSize) {
    const bool last = !empty_last && at + kChunkSize >= plain.size();
    chunks.Seal(std::string_view(plain).substr(at, kChunkSize), last, out);
  }
  if (empty_last) chunks.Seal("", true, out);
  return out;
}

TEST(AgeFileTest, HeaderAndChunkEdgeCasesAgreeWithTheRealAge) {
  TempDir dir;
  const Keygen key = RealKey(dir, "key.txt");
  const Recipient recipient = MustRecipient(key.recipient);
  const std::string plain = Patterned(kChunkSize);
  const std::string out = (dir / "out").string();
  const std::string file = (dir / "built.age").string();

  WriteBytes(file, BuildFile(recipient, plain, false));
  ASSERT_EQ(Sh(fmt::format("age -d -i {} -o {} {}", key.file, out, file)), 0);
  EXPECT_TRUE(ReadFile(out) == plain);
  fs::remove(out);
  ASSERT_TRUE(DecryptFile(Background(), Identities(key.file), file, out).has_value());
  EXPECT_TRUE(ReadFile(out) == plain);
  fs::remove(out);

  WriteBytes(file, BuildFile(recipient, plain, true));
  EXPECT_NE(Sh(fmt::format("age -d -i {} -o {} {}", key.file, out, file)), 0);
  fs::remove(out);
  auto status = DecryptFile(Background(), Identities(key.file), file, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().Message().find("cut short"), std::string::npos);
}

}  // namespace
}  // namespace stw::age
