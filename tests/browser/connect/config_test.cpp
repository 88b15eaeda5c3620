/*
 * Checks the connection settings for the browser peer: the 26-character text form of 16-byte
 * identifiers, development socket paths, how each profile binding mode picks the binding to
 * expect, the in-memory pairing state, and where the pairing seed comes from. Seed files are
 * staged in a TempTree, each case writing a file with chosen contents and mode and reading it back
 * through pairing_seed_from_setting, so the file rules read as a table of accepted and refused
 * inputs.
 */
#include "browser/connect/config.hpp"
#include "browser/connect/identifier.hpp"
#include "browser/connect/pairing_state.hpp"
#include "support/run_sync.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using tovrin_mcp::test::run_sync;

// Builds a binding whose bytes all equal fill, dereferencing the created value directly.
ipc::ProfileBinding binding(std::uint8_t fill) {
  ipc::ProfileBinding::Bytes bytes{};
  bytes.fill(fill);
  return *ipc::ProfileBinding::create(bytes);
}

TEST(Identifier, OnlyTheCanonicalTextOfSixteenNonZeroBytesDecodes) {
  Identifier16 sample{};
  // Bytes run 1, 18, 35 and so on to 239, and the last, 15 * 17 + 1 = 256, wraps to 0, so one zero
  // byte is accepted; only the all-zero value is refused below.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i * 17 + 1);
  const std::string text = encode_identifier(sample);
  // Sixteen bytes are 128 bits and 26 characters of 5 bits hold 130, hence the two spare bits.
  ASSERT_EQ(text.size(), 26U);
  EXPECT_EQ(decode_identifier(text), sample);

  std::string trailing_bits = text;
  trailing_bits.back() = trailing_bits.back() == 'a' ? 'b' : 'a';  // the last character carries 2 unused bits
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each refusal differs from a valid text in one way: empty, one character short or long, upper
  // case, all zero, padding, a character outside the alphabet, or nonzero spare bits.
  const std::vector<std::string> refused = {
      "",
      text.substr(0, 25),
      text + "a",
      upper,
      std::string(26, 'a'),  // all zero
      text.substr(0, 25) + "=",
      text.substr(0, 25) + "1",  // 0, 1, 8 and 9 are not in the alphabet
      trailing_bits,
  };
  for (const std::string& t : refused) EXPECT_EQ(decode_identifier(t), std::nullopt) << t;
  // The same text is accepted as a profile locator and round-trips as a run id.
  EXPECT_TRUE(ProfileLocator::parse(text));
  EXPECT_EQ(RunId::parse(text)->to_string(), text);
}

TEST(PeerEndpoint, DevelopmentEndpointsLieInTheUsersDirectory) {
  // The socket lies in a per-user directory named with the user id, here 501.
  EXPECT_EQ(development_socket_path(501), "/tmp/tovrin-mcp-dev-peer-501/socket");
  const auto plain = PeerEndpoint::automatic_unrestricted_development();
  const auto& automatic = std::get<PeerEndpoint::Automatic>(plain.form());
  EXPECT_EQ(automatic.socket, development_socket_path(::geteuid()));
  EXPECT_FALSE(automatic.profile_bound());

  Identifier16 bytes{};
  bytes[3] = 7;
  const std::string text = encode_identifier(bytes);
  const auto bound = PeerEndpoint::automatic_unrestricted_development_for_profile(text);
  ASSERT_TRUE(bound);
  EXPECT_EQ(std::get<PeerEndpoint::Automatic>(bound->form()).profile, text);
  // The profile-bound form refuses an empty text, a malformed one and the all-zero identifier,
  // each as Unavailable.
  for (const char* refused : {"", "not-an-identifier", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    const auto result = PeerEndpoint::automatic_unrestricted_development_for_profile(refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), BrowserError::Unavailable);
  }
}

TEST(ProfileBindingMode, ExpectedBindingByMode) {
  // Pinned mode expects whatever pin is stored and nothing when none is, unchecked expects nothing
  // even with a pin, and expected(b) expects b regardless of the pin.
  const auto pinned = std::optional<ipc::ProfileBinding>(binding(1));
  EXPECT_EQ(ProfileBindingMode::pinned().expected_binding(pinned), pinned);
  EXPECT_EQ(ProfileBindingMode::pinned().expected_binding(std::nullopt), std::nullopt);
  EXPECT_EQ(ProfileBindingMode::unchecked().expected_binding(pinned), std::nullopt);
  EXPECT_EQ(ProfileBindingMode::expected(binding(2)).expected_binding(pinned), binding(2));
  EXPECT_FALSE(ProfileBindingMode::pinned().allows_development_operations());
  EXPECT_TRUE(ProfileBindingMode::unchecked().allows_development_operations());

  // A profile-specific development config expects that exact binding and carries no
  // authentication, while the plain development config leaves the binding unchecked.
  const auto config = IpcBrowserConfig::unrestricted_development_for_profile(
      PeerEndpoint::explicit_path("/tmp/s"), binding(3), development_pairing_seed());
  EXPECT_EQ(config.profile_binding, ProfileBindingMode::expected(binding(3)));
  EXPECT_FALSE(config.authentication);
  EXPECT_EQ(IpcBrowserConfig::unrestricted_development(PeerEndpoint::explicit_path("/tmp/s"),
                                                       development_pairing_seed())
                .profile_binding,
            ProfileBindingMode::unchecked());
}

TEST(InMemoryPairingState, PinsTheLastBindingAndKeepsItsKey) {
  InMemoryPairingState state(development_pairing_seed());
  auto first = run_sync(state.load());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pinned, std::nullopt);

  EXPECT_TRUE(run_sync(state.pin_profile(binding(0xB))));
  auto second = run_sync(state.load());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pinned, binding(0xB));
  // Pinning again replaces the earlier pin rather than refusing it.
  EXPECT_TRUE(run_sync(state.pin_profile(binding(0xC))));
  EXPECT_EQ(run_sync(state.load())->pinned, binding(0xC));

  // The signer's key comes from the seed alone: pinning does not change it, a new state with the
  // same seed gives the same key, and a different seed gives a different one.
  EXPECT_EQ(first->signer.public_key(), second->signer.public_key());
  InMemoryPairingState again(development_pairing_seed());
  EXPECT_EQ(run_sync(again.load())->signer.public_key(), first->signer.public_key())
      << "every run presents the same development key";
  ipc::v7::PairingSeed own{};
  own.fill(0x42);
  InMemoryPairingState other(own);
  EXPECT_NE(run_sync(other.load())->signer.public_key(), first->signer.public_key());
}

TEST(PairingSeedSetting, UnsetMeansTheDevelopmentSeed) {
  // An absent setting falls back to the development seed, but an empty string is an error, not a
  // fallback.
  EXPECT_EQ(pairing_seed_from_setting(std::nullopt), development_pairing_seed());
  const auto empty = pairing_seed_from_setting(std::string_view(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, PairingSeedErrorKind::EmptySetting);
}

TEST(PairingSeedSetting, FileRules) {
  test::TempTree tree;
  // Mixed-case digits are accepted, and the 32 decoded bytes are 0 to 31, matching expected.
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  ipc::v7::PairingSeed expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);

  // A case with no refusal must decode to expected; needs_root marks cases that only root can
  // stage.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to load
    std::optional<PairingSeedErrorKind> refusal;
    bool needs_root = false;
  };
  // Accepted files hold exactly 64 hex digits with at most one trailing newline and grant no group
  // or other permissions; symbolic links are refused even when their target is good.
  const std::vector<Case> cases = {
      {"64 digits, mode 0600",
       [&] {
         tree.file("a", hex, 0600);
         return tree.path("a");
       },
       std::nullopt},
      {"64 digits and a newline, mode 0400",
       [&] {
         tree.file("b", hex + "\n", 0400);
         return tree.path("b");
       },
       std::nullopt},
      {"readable by group",
       [&] {
         tree.file("c", hex, 0640);
         return tree.path("c");
       },
       PairingSeedErrorKind::Permissions},
      {"writable by others",
       [&] {
         tree.file("d", hex, 0602);
         return tree.path("d");
       },
       PairingSeedErrorKind::Permissions},
      {"owned by another user",
       [&] {
         tree.file("e", hex, 0600);
         tree.chown("e", test::kNobody, test::kNogroup);
         return tree.path("e");
       },
       PairingSeedErrorKind::NotOwner, true},
      {"symbolic link to a good file",
       [&] {
         tree.file("f", hex, 0600);
         tree.symlink(tree.path("f"), "g");
         return tree.path("g");
       },
       PairingSeedErrorKind::SymbolicLink},
      {"directory",
       [&] {
         tree.dir("h");
         return tree.path("h");
       },
       PairingSeedErrorKind::NotRegularFile},
      {"FIFO",
       [&] {
         tree.fifo("i");
         return tree.path("i");
       },
       PairingSeedErrorKind::NotRegularFile},
      {"missing", [&] { return tree.path("missing"); }, PairingSeedErrorKind::Open},
      {"63 digits",
       [&] {
         tree.file("j", hex.substr(1), 0600);
         return tree.path("j");
       },
       PairingSeedErrorKind::Format},
      {"65 digits",
       [&] {
         tree.file("k", hex + "0", 0600);
         return tree.path("k");
       },
       PairingSeedErrorKind::Format},
      {"two newlines",
       [&] {
         tree.file("l", hex + "\n\n", 0600);
         return tree.path("l");
       },
       PairingSeedErrorKind::Format},
      {"a non-hex digit",
       [&] {
         tree.file("m", "g" + hex.substr(1), 0600);
         return tree.path("m");
       },
       PairingSeedErrorKind::Format},
      {"32 raw bytes",
       [&] {
         tree.file("n", std::string(32, '\x01'), 0600);
         return tree.path("n");
       },
       PairingSeedErrorKind::Format},
      {"empty file",
       [&] {
         tree.file("o", "", 0600);
         return tree.path("o");
       },
       PairingSeedErrorKind::Format},
  };
  for (const Case& c : cases) {
    // Giving a file to another user needs root, so that case is skipped otherwise.
    if (c.needs_root && !test::running_as_root()) continue;
    const std::string path = c.make();
    const auto seed = pairing_seed_from_setting(std::string_view(path));
    if (c.refusal) {
      ASSERT_FALSE(seed) << c.name;
      EXPECT_EQ(seed.error().kind, *c.refusal) << c.name;
    } else {
      // The streamed text is only evaluated when the assertion fails, so seed.error() is only read
      // for a refusal.
      ASSERT_TRUE(seed) << c.name << ": " << message(seed.error().kind);
      EXPECT_EQ(*seed, expected) << c.name;
    }
  }
}

TEST(PairingSeedSetting, ReadFromTheEnvironment) {
  test::TempTree tree;
  // 64 'f' digits decode to 32 bytes of 0xFF.
  tree.file("seed", std::string(64, 'f'), 0600);
  ASSERT_EQ(::setenv(std::string(kPairingSeedFileVariable).c_str(), tree.path("seed").c_str(), 1), 0);
  // The variable is removed before any assertion can end the test early, so later tests see it
  // unset; with it unset, the environment read yields the development seed.
  const auto seed = pairing_seed_from_environment();
  ::unsetenv(std::string(kPairingSeedFileVariable).c_str());
  ASSERT_TRUE(seed);
  ipc::v7::PairingSeed all_ones{};
  all_ones.fill(0xFF);
  EXPECT_EQ(*seed, all_ones);
  EXPECT_EQ(pairing_seed_from_environment(), development_pairing_seed());
}

}  // namespace
}  // namespace tovrin_mcp::browser
