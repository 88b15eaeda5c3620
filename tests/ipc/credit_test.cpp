/*
 * Drives SenderCredit and ReceiverCredit through table-driven scenarios. Each Step names one call,
 * and the matching run overload performs it on a fresh credit object and prints the result as
 * text. After the last step, the connection window and optionally one stream's window are compared
 * with an expected final state. Results pass through outcome and name so that success, error kinds
 * and grant lists all compare as plain strings. Every scenario starts from a default-constructed
 * object, so the numbers in the tables follow from its default windows.
 */
#include "ipc/v7/credit/receiver_credit.hpp"
#include "ipc/v7/credit/sender_credit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::ipc::v7::credit {
namespace {

// Indexes the array by the enum's underlying value, so the array order must match the declaration
// order of SpendError. An enumerator inserted anywhere but the end would shift every later name.
std::string name(SpendError e) {
  static const char* const names[] = {"ZeroAmount", "ExceedsFrameLimit", "UnknownStream",
                                      "InsufficientCredit"};
  return names[static_cast<int>(e)];
}
std::string name(GrantError e) {
  // The same positional rule holds here for GrantError.
  static const char* const names[] = {"InvalidIncrement", "Overflow", "ExceedsWindowLimit", "UnknownStream"};
  return names[static_cast<int>(e)];
}
std::string name(ReceiveError e) {
  // Only UnknownStream is told apart; any other ReceiveError value prints as InsufficientCredit.
  return e == ReceiveError::UnknownStream ? "UnknownStream" : "InsufficientCredit";
}

template <typename E>
std::string outcome(const std::expected<void, E>& r) {
  // Success prints as "ok", so a step that expects an error name fails if the call unexpectedly
  // succeeds.
  return r ? "ok" : name(r.error());
}

// Consume and finish return the grants to send. They print in the order returned, as
// (stream,increment) pairs, with stream 0 standing for the connection, and an empty list prints as
// "[]".
std::string outcome(const std::expected<std::vector<Grant>, ReceiveError>& r) {
  if (!r) return name(r.error());
  std::string s = "[";
  for (const auto& g : *r) s += "(" + std::to_string(g.stream_id) + "," + std::to_string(g.increment) + ")";
  return s + "]";
}

// One call on a credit structure and what it must return.
struct Step {
  // The sender ops are Open through Grant, and the receiver ops are Open, Consume, CommitGrant and
  // Finish; each run overload handles only its own set.
  enum Op { Open, Close, Reserve, Commit, Release, Grant, Consume, CommitGrant, Finish } op;
  std::uint32_t stream;
  std::uint32_t n;
  std::string expected;  // "ok"/"true"/"false", an error name, or a grant list "[(s,g)...]"
};

using S = Step;

struct SenderScenario {
  const char* name;
  std::vector<Step> steps;
  SenderCredit::Window connection;
  std::uint32_t stream;             // 0: no stream to check
  SenderCredit::Window stream_end;  // its final state
};

std::string run(SenderCredit& c, const Step& s) {
  switch (s.op) {
    case S::Open:
      return c.open_stream(s.stream) ? "true" : "false";
    case S::Close:
      return c.close_stream(s.stream) ? "true" : "false";
    case S::Reserve:
      return outcome(c.reserve(s.stream, s.n));
    case S::Commit:
      // commit_reserved returns nothing, so this step and Release always print ok, and their
      // effect shows only in the final windows.
      c.commit_reserved(s.stream, s.n);
      return "ok";
    case S::Release:
      c.release_reserved(s.stream, s.n);
      return "ok";
    case S::Grant:
      return outcome(c.apply_grant(s.stream, s.n));
    // An op meant for the other structure prints a text that no scenario expects, so a misplaced
    // step fails.
    default:
      return "not a sender step";
  }
}

// Reserve checks a zero amount first, then the frame limit, then the stream lookup. Grant checks
// the increment before looking up the stream, as the unknown stream 5 shows with 100 and with 0.
TEST(SenderCredit, Scenarios) {
  // The tables imply a connection window of 196608, a stream window of 65536, a frame limit of
  // 61440, increments of at most 65536, and a ceiling of 262144 on window plus reserved. Window
  // reads {window, reserved}: reserve moves bytes from window to reserved, commit drops them from
  // reserved, and release returns them to window. For example, stream 5 reaches 262144 after three
  // grants of 65536. Reserving 61440 then leaves {200704, 61440}, still summing to 262144, so a
  // further grant of 1 is refused.
  const SenderScenario scenarios[] = {
      {"checks in order on a stream that is not open",
       {{S::Reserve, 1, 0, "ZeroAmount"},
        {S::Reserve, 1, 61441, "ExceedsFrameLimit"},
        {S::Reserve, 1, 1, "UnknownStream"}},
       {196608, 0},
       0,
       {}},
      {"a fresh stream holds one full frame, committing does not refill it",
       {{S::Open, 1, 0, "true"},
        {S::Reserve, 1, 61440, "ok"},
        {S::Reserve, 1, 61440, "InsufficientCredit"},
        {S::Reserve, 1, 4096, "ok"},
        {S::Commit, 1, 61440, "ok"},
        {S::Reserve, 1, 1, "InsufficientCredit"}},
       {131072, 4096},
       1,
       {0, 4096}},
      {"the connection window runs out on the fourth stream",
       {{S::Open, 1, 0, "true"},
        {S::Open, 2, 0, "true"},
        {S::Open, 3, 0, "true"},
        {S::Open, 4, 0, "true"},
        {S::Reserve, 1, 61440, "ok"},
        {S::Reserve, 2, 61440, "ok"},
        {S::Reserve, 3, 61440, "ok"},
        {S::Reserve, 4, 61440, "InsufficientCredit"},
        {S::Reserve, 4, 12288, "ok"},
        {S::Reserve, 4, 1, "InsufficientCredit"}},
       {0, 196608},
       4,
       {53248, 12288}},
      {"connection grants up to the ceiling",
       {{S::Grant, 0, 65536, "ok"},
        {S::Grant, 0, 1, "ExceedsWindowLimit"},
        {S::Grant, 0, 65537, "InvalidIncrement"},
        {S::Grant, 0, 0, "InvalidIncrement"}},
       {262144, 0},
       0,
       {}},
      {"reserved bytes count towards the ceiling until committed",
       {{S::Open, 1, 0, "true"},
        {S::Reserve, 1, 61440, "ok"},
        {S::Grant, 0, 65536, "ok"},
        {S::Grant, 0, 1, "ExceedsWindowLimit"},
        {S::Commit, 1, 61440, "ok"},
        {S::Grant, 0, 1, "ok"}},
       {200705, 0},
       1,
       {4096, 0}},
      {"stream grants",
       {{S::Grant, 5, 100, "UnknownStream"},
        {S::Grant, 5, 0, "InvalidIncrement"},
        {S::Open, 5, 0, "true"},
        {S::Grant, 5, 65536, "ok"},
        {S::Grant, 5, 65536, "ok"},
        {S::Grant, 5, 65536, "ok"},
        {S::Grant, 5, 1, "ExceedsWindowLimit"},
        {S::Reserve, 5, 61440, "ok"},
        {S::Grant, 5, 1, "ExceedsWindowLimit"}},
       {135168, 61440},
       5,
       {200704, 61440}},
      {"opening and closing",
       {{S::Open, 1, 0, "true"},
        {S::Open, 1, 0, "false"},
        {S::Close, 1, 0, "true"},
        {S::Close, 1, 0, "false"},
        {S::Open, 0, 0, "false"},
        {S::Reserve, 0, 10, "UnknownStream"}},
       {196608, 0},
       0,
       {}},
      {"a write acknowledged after its stream closed still releases the connection",
       {{S::Open, 1, 0, "true"},
        {S::Reserve, 1, 1000, "ok"},
        {S::Close, 1, 0, "true"},
        {S::Commit, 1, 1000, "ok"},
        {S::Commit, 1, 1000, "ok"}},
       {195608, 0},
       0,
       {}},
      {"a reservation for a frame never built is given back",
       {{S::Open, 1, 0, "true"}, {S::Reserve, 1, 5000, "ok"}, {S::Release, 1, 5000, "ok"}},
       {196608, 0},
       1,
       {65536, 0}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new SenderCredit for each scenario keeps state from carrying over between rows.
    SenderCredit c;
    for (std::size_t i = 0; i < sc.steps.size(); ++i)
      EXPECT_EQ(run(c, sc.steps[i]), sc.steps[i].expected) << "step " << i;
    // The connection is always compared, because reserving or committing on any stream moves it.
    EXPECT_EQ(c.connection(), sc.connection);
    if (sc.stream != 0) {
      ASSERT_NE(c.stream(sc.stream), nullptr);
      EXPECT_EQ(*c.stream(sc.stream), sc.stream_end);
      // sendable must be the smaller of the two windows. In the fourth-stream scenario, stream 4
      // keeps 53248 but the connection has 0, so it may send 0.
      EXPECT_EQ(c.sendable(sc.stream), std::min(sc.stream_end.window, sc.connection.window));
    }
  }
}

struct ReceiverScenario {
  const char* name;
  std::vector<Step> steps;
  // Reads as {window, granted but not yet committed, owed but not yet granted}; consuming 40000 of
  // 65536 leaves the stream at {25536, 40000, 0}.
  ReceiverCredit::Window connection;
  std::uint32_t stream;
  ReceiverCredit::Window stream_end;
};

std::string run(ReceiverCredit& c, const Step& s) {
  switch (s.op) {
    case S::Open:
      return c.open_stream(s.stream) ? "true" : "false";
    case S::Consume:
      return outcome(c.consume(s.stream, s.n));
    case S::CommitGrant:
      return c.commit_grant(s.stream, s.n) ? "true" : "false";
    case S::Finish:
      return outcome(c.finish_stream(s.stream));
    // Any sender-only op lands here and fails its step.
    default:
      return "not a receiver step";
  }
}

TEST(ReceiverCredit, Scenarios) {
  // A consume lowers the window and adds to owed. Owed becomes a grant only once it exceeds 30000,
  // and it does at 40000. A grant is capped at 65536, and commit_grant later returns it to the
  // window. For example, stream 1 owes 30000 with no grant. Stream 2 consuming 61440 raises
  // connection owed to 91440, so 65536 is granted and 25904 stays owed. Finishing stream 2 then
  // grants those 25904, leaving the connection at {105168, 91440, 0}.
  const ReceiverScenario scenarios[] = {
      {"a small amount is owed without a grant",
       {{S::Open, 1, 0, "true"}, {S::Consume, 1, 1000, "[]"}},
       {195608, 0, 1000},
       1,
       {64536, 0, 1000}},
      {"crossing the threshold grants the stream first, then the connection",
       {{S::Open, 1, 0, "true"}, {S::Consume, 1, 40000, "[(1,40000)(0,40000)]"}},
       {156608, 40000, 0},
       1,
       {25536, 40000, 0}},
      {"more than the window is refused and changes nothing",
       {{S::Open, 1, 0, "true"},
        {S::Consume, 1, 70000, "InsufficientCredit"},
        {S::Consume, 2, 1, "UnknownStream"}},
       {196608, 0, 0},
       1,
       {65536, 0, 0}},
      {"finishing grants back every owed byte, once",
       {{S::Open, 1, 0, "true"},
        {S::Consume, 1, 1000, "[]"},
        {S::Finish, 1, 0, "[(0,1000)]"},
        {S::Finish, 1, 0, "UnknownStream"}},
       {195608, 1000, 0},
       0,
       {}},
      {"committing a grant restores the window; too large a commit fails and changes nothing",
       {{S::Open, 1, 0, "true"},
        {S::Consume, 1, 40000, "[(1,40000)(0,40000)]"},
        {S::CommitGrant, 1, 40001, "false"},
        {S::CommitGrant, 1, 40000, "true"},
        {S::CommitGrant, 0, 40001, "false"},
        {S::CommitGrant, 0, 40000, "true"},
        {S::CommitGrant, 9, 5, "true"}},
       {196608, 0, 0},
       1,
       {65536, 0, 0}},
      {"a grant is at most 65536; the rest stays owed below the threshold",
       {{S::Open, 1, 0, "true"},
        {S::Open, 2, 0, "true"},
        {S::Consume, 1, 30000, "[]"},
        {S::Consume, 2, 61440, "[(2,61440)(0,65536)]"},
        {S::Finish, 2, 0, "[(0,25904)]"}},
       {105168, 91440, 0},
       1,
       {35536, 0, 30000}},
      {"the connection window runs out before a stream's",
       {{S::Open, 1, 0, "true"},
        {S::Open, 2, 0, "true"},
        {S::Open, 3, 0, "true"},
        {S::Open, 4, 0, "true"},
        {S::Consume, 1, 61440, "[(1,61440)(0,61440)]"},
        {S::Consume, 2, 61440, "[(2,61440)(0,61440)]"},
        {S::Consume, 3, 61440, "[(3,61440)(0,61440)]"},
        {S::Consume, 4, 12289, "InsufficientCredit"},
        {S::CommitGrant, 0, 61440, "true"},
        {S::Consume, 4, 12289, "[]"}},
       {61439, 122880, 12289},
       4,
       {53247, 0, 12289}},
      {"stream 0 is never opened",
       {{S::Open, 0, 0, "false"}, {S::Consume, 0, 1, "UnknownStream"}, {S::Finish, 0, 0, "UnknownStream"}},
       {196608, 0, 0},
       0,
       {}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new ReceiverCredit for each scenario keeps state from carrying over between rows.
    ReceiverCredit c;
    for (std::size_t i = 0; i < sc.steps.size(); ++i)
      EXPECT_EQ(run(c, sc.steps[i]), sc.steps[i].expected) << "step " << i;
    // In the exhausted-connection case, three consumes of 61440 leave 12288, so 12289 is refused.
    // Committing 61440 raises the window to 73728, and the retried consume leaves 61439 with 12289
    // owed and no grant.
    EXPECT_EQ(c.connection(), sc.connection);
    if (sc.stream != 0) {
      ASSERT_NE(c.stream(sc.stream), nullptr);
      EXPECT_EQ(*c.stream(sc.stream), sc.stream_end);
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::credit
