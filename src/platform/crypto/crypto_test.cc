/*
 * Compares digests, HMAC and Base64 with fixed answers, and random output by its length and by two
 * draws differing. The file test depends on its order: it digests a temporary file, tries again
 * with a cancelled context while the file is still there, and removes the file before the last
 * call.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/errors/os_error.h"

namespace stw::crypto {
namespace {

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));
}

TEST(CryptoTest, DigestFileReadsOnceForDigestAndSize) {
  const std::string path = testing::TempDir() + "stw-digest-test";
  // 3 MiB and 7 bytes need at least four reads through DigestFile's 1 MiB buffer, so a lost or
  // repeated piece would show in the size or the digest.
  const std::string content(3 * 1024 * 1024 + 7, 'x');
  std::ofstream(path, std::ios::binary) << content;
  auto got = DigestFile(Background(), path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(got->sha256, Sha256Hex(content));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(DigestFile(ctx, path).error(), ErrCanceled));
  std::remove(path.c_str());
  EXPECT_TRUE(Is(DigestFile(Background(), path).error(), ErrNotExist));
}

TEST(CryptoTest, HmacAndMd5KnownAnswers) {
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Base64Encode(Md5("abc")), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(CryptoTest, Base64AndRandom) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("x-access-token:abc"), "eC2wE8Gxl7YihJ4iPL22JWDp");
  EXPECT_EQ(RandomHex(8).size(), 16u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  // The URL-safe alphabet, no padding: 32 random bytes give 43 characters.
  EXPECT_EQ(Base64URLEncode(Md5("abc")), "kAFQmDzST7DWlj99KOF_cg");
  // In the standard alphabet these two bytes are "+/8=", so one case covers both replaced
  // characters and the dropped padding.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLEncode(*RandomBytes(32)).size(), 43u);
  EXPECT_TRUE(EqualConstantTime("state", "state"));
  EXPECT_FALSE(EqualConstantTime("state", "statf"));
  // A matching prefix is not enough: the lengths differ.
  EXPECT_FALSE(EqualConstantTime("state", "stat"));
}

}  // namespace
}  // namespace stw::crypto
