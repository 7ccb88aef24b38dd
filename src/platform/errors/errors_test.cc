/*
 * Checks that wrapping keeps errors findable by sentinel, by node and by payload type, and that
 * their messages compose as expected. A small payload type and a chain of halving functions supply
 * the failures, the latter passing them upwards through the STW_ macros. The last test covers
 * errors made from errno codes.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/errors/os_error.h"

namespace stw {
namespace {

inline constexpr Sentinel ErrGone{"thing: gone"};
inline constexpr Sentinel ErrOther{"thing: other"};

struct CodePayload : ErrorPayload {
  int code = 0;
  // Stands for ErrGone with code 404 alone, so one type serves both the matching case (404) and
  // the failing one (500).
  bool Is(const Sentinel& sentinel) const override { return code == 404 && &sentinel == &ErrGone; }
};

Error WithCode(int code, Error cause = {}) {
  auto payload = std::make_shared<CodePayload>();
  payload->code = code;
  std::vector<Error> causes;
  // No error is left out, so the payload's node has either no cause or one real cause.
  if (cause) causes.push_back(cause);
  return Error::WithPayload(payload, fmt::format("code {}", code), causes);
}

TEST(ErrorsTest, ErrorfWrapsErrorsAndSentinelsButNotMessages) {
  Error inner = Errorf("read {}: {}", "f.txt", ErrGone);
  EXPECT_EQ(inner.Message(), "read f.txt: thing: gone");
  EXPECT_TRUE(Is(inner, ErrGone));

  Error outer = Errorf("load: {}", inner);
  EXPECT_EQ(outer.Message(), "load: read f.txt: thing: gone");
  EXPECT_TRUE(Is(outer, ErrGone));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrOther));

  // Only the text is passed here, so the message equals that of outer but no cause is recorded and
  // ErrGone can no longer be found.
  Error flattened = Errorf("load: {}", inner.Message());
  EXPECT_EQ(flattened.Message(), outer.Message());
  EXPECT_FALSE(Is(flattened, ErrGone));
}

TEST(ErrorsTest, TwoWrappedErrorsAreBothFound) {
  // The two arguments become two causes in order. As finds no payload in the first, moves on to
  // the second and returns the one with code 500.
  Error both = Errorf("retry stopped: {}; last error: {}", Error(ErrGone), WithCode(500));
  EXPECT_TRUE(Is(both, ErrGone));
  ASSERT_NE(As<CodePayload>(both), nullptr);
  EXPECT_EQ(As<CodePayload>(both)->code, 500);
}

TEST(ErrorsTest, PayloadIsFoundThroughWrappingAndAnswersForSentinel) {
  // The payload sits in the middle of three levels, with a plain error above it and another below.
  Error err = Errorf("githubapi: {}", WithCode(404, Errorf("transport")));
  const auto* payload = As<CodePayload>(err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->code, 404);
  EXPECT_TRUE(Is(err, ErrGone));
  EXPECT_FALSE(Is(Errorf("x: {}", WithCode(500)), ErrGone));
  EXPECT_EQ(As<CodePayload>(Errorf("plain")), nullptr);
}

TEST(ErrorsTest, NoErrorIsFalseAndMatchesNothing) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Is(none, ErrGone));
  EXPECT_EQ(As<CodePayload>(none), nullptr);
  EXPECT_EQ(none.Message(), "");
}

TEST(ErrorsTest, JoinSkipsEmptyAndSeparatesByLines) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  // The empty error in the middle adds neither a cause nor a blank line.
  Error joined = Join({Errorf("first"), Error(), Error(ErrGone)});
  EXPECT_EQ(joined.Message(), "first\nthing: gone");
  EXPECT_TRUE(Is(joined, ErrGone));
  EXPECT_EQ(Errorf("invalid: {}", joined).Message(), "invalid: first\nthing: gone");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
  return n / 2;
}

// Halves twice and stops at the first odd number: 12 gives 6, then 3, but 6 gives 3 and the second
// Half fails, so the error names 3, not 6.
Result<int> Quarter(int n) {
  STW_ASSIGN_OR_RETURN(int half, Half(n));
  // The macro puts the line number into its temporary's name, so two uses in one scope must stand
  // on different lines.
  STW_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckQuarter(int n) {
  // Drops the value and keeps only the failure, which lets a Result<int> end in a Status. For 10,
  // Half gives 5 and the next Half fails with "5 is odd".
  STW_TRY(Quarter(n));
  return Ok();
}

TEST(ErrorsTest, TryMacrosPropagateTheFirstFailure) {
  EXPECT_EQ(Quarter(12).value(), 3);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  EXPECT_TRUE(CheckQuarter(8).has_value());
  EXPECT_EQ(ErrorOf(CheckQuarter(10)).Message(), "5 is odd");
  EXPECT_FALSE(ErrorOf(CheckQuarter(4)));
}

}  // namespace
}  // namespace stw

namespace stw {
namespace {

TEST(OSErrorTest, NamesTheCallAndAnswersForItsCondition) {
  Error err = Errorf("read env file x: {}", OSErrorf("open", "/no/such", ENOENT));
  EXPECT_EQ(err.Message(), "read env file x: open /no/such: no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_FALSE(Is(err, ErrPermission));
  ASSERT_NE(As<OSError>(err), nullptr);
  EXPECT_EQ(As<OSError>(err)->code, ENOENT);
  EXPECT_TRUE(Is(OSErrorf("mkdir", "", EACCES), ErrPermission));
  // An empty path leaves out its space too, so the colon follows the call's name directly.
  EXPECT_EQ(OSErrorf("getcwd", "", EACCES).Message(), "getcwd: permission denied");
}

}  // namespace
}  // namespace stw
