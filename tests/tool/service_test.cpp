/*
 * Exercises TovrinMcpService as test::make_service builds it over a FakeBrowser. The service takes
 * its PDF directory from TMPDIR and its working directory from the process when it is constructed,
 * and later changes to either do not move them. Copies of a service share one tool context,
 * broker, run-permit pool, visual state, push channel and crawl list, so a page registered or
 * marked through one copy is seen through the other. The tests also check the permit pool's size
 * and its non-blocking acquisition, an optional executor reaching the service and its background
 * parts, and the push channel keeping the first sink it is given.
 */
#include "tool/service.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "mcp/peer.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Remembers the variable's current value before changing it; a null value unsets the variable,
  // so "unset" can be tested apart from the empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text getenv returns may be overwritten by the setenv below, so it is copied into a
    // std::string first.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores by name, so any change made to the variable in between, such as a direct setenv in a
  // test, is undone as well.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, so copying is deleted.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the caller's pointer is kept, so the name must outlive this object; every test passes a
  // string literal.
  const char* name_;
  // Empty when the variable was not set at construction, which makes the destructor unset it.
  std::optional<std::string> old_;
};

// Each service gets its own FakeBrowser, so no two services share scripted answers.
std::shared_ptr<tovrin_mcp::test::FakeBrowser> fake() {
  return std::make_shared<tovrin_mcp::test::FakeBrowser>();
}

TEST(ServiceTest, PdfDirectoryFollowsTmpdirAndIsNotCreated) {
  const struct {
    const char* tmpdir;
    fs::path pdf_dir;
  } cases[] = {
      {"/nonexistent/scratch", "/nonexistent/scratch/tovrin-mcp/pdf"},
      {nullptr, "/tmp/tovrin-mcp/pdf"},
      {"", "/tmp/tovrin-mcp/pdf"},  // empty counts as unset, never a relative path
  };
  // Each case builds its own service under its own TMPDIR; the ScopedEnv restores the variable
  // when the iteration ends.
  for (const auto& c : cases) {
    // A null pointer cannot be traced as text, so the unset case is labelled by hand.
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    ScopedEnv env("TMPDIR", c.tmpdir);
    const auto service = test::make_service(fake());
    // The directory is TMPDIR followed by tovrin-mcp/pdf. With TMPDIR unset or empty it falls back
    // to /tmp.
    EXPECT_EQ(service.pdf_dir(), c.pdf_dir);
  }
  // Building the service under a missing TMPDIR must not create that directory.
  EXPECT_FALSE(fs::exists("/nonexistent/scratch"));
  // Read once: a later change of the environment does not move it.
  ScopedEnv env("TMPDIR", "/first");
  // The setenv that follows changes TMPDIR after construction, and the service must still report
  // /first. The env guard here also undoes that later setenv.
  const auto service = test::make_service(fake());
  ::setenv("TMPDIR", "/second", 1);
  EXPECT_EQ(service.pdf_dir(), "/first/tovrin-mcp/pdf");
}

TEST(ServiceTest, WorkingDirectoryIsDotWhenTheCurrentOneIsGone) {
  const fs::path before = fs::current_path();
  // Normally the recorded working directory is the process's current one.
  EXPECT_EQ(test::make_service(fake()).working_dir(), before);

  // mkdtemp fills in the XXXXXX in place, so pattern holds the created directory's name
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "service-cwd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  ASSERT_EQ(::chdir(pattern.c_str()), 0);
  // Removing the directory that is still the current one leaves the process in a deleted
  // directory, where the current path cannot be read.
  ASSERT_EQ(::rmdir(pattern.c_str()), 0);
  const auto service = test::make_service(fake());
  // The process returns to its old directory before the check so later tests do not run inside the
  // removed one.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(service.working_dir(), ".");
}

// Equal addresses and equal pointers show that the copy shares one object with the original rather
// than holding an equal copy of it.
TEST(ServiceTest, IsUnrestrictedAndCopiesShareEveryPart) {
  const auto service = test::make_service(fake());
  EXPECT_TRUE(service.unrestricted());
  const TovrinMcpService copy = service;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.tool_context(), &service.tool_context());
  EXPECT_EQ(copy.broker(), service.broker());
  EXPECT_EQ(copy.run_permits(), service.run_permits());
  EXPECT_EQ(&copy.visual(), &service.visual());
  EXPECT_EQ(&copy.cdp_push(), &service.cdp_push());
  EXPECT_EQ(&copy.crawls(), &service.crawls());
  EXPECT_EQ(copy.pdf_dir(), service.pdf_dir());

  // A page registered through one is seen through the other.
  {
    // The first session guard lives only inside this block, so it is gone before the copy asks for
    // the session again.
    auto session = tovrin_mcp::test::run_sync(service.tool_context().compatibility());
    // The registry hands this tab page id 1, which the copy then resolves.
    ASSERT_TRUE(session->registry().upsert(domain::TabRef{domain::TabToken({1}), 1}).has_value());
  }
  auto session = tovrin_mcp::test::run_sync(copy.tool_context().compatibility());
  EXPECT_TRUE(session->registry().resolve(1).has_value());
  // Page 7 is marked through the original and read through the copy; page 8 stays unmarked.
  service.visual().record_mine(7);
  EXPECT_TRUE(copy.visual().is_mine(7));
  EXPECT_FALSE(copy.visual().is_mine(8));
}

TEST(ServiceTest, RunPermitsAreFourAndNeverWaitedFor) {
  const auto service = test::make_service(fake());
  auto& permits = *service.run_permits();
  std::vector<script::RunPermits::Permit> held;
  // Four acquisitions succeed. The fifth fails at once instead of waiting, which leaves zero
  // available.
  for (int i = 0; i < 4; ++i) {
    auto permit = permits.try_acquire();
    ASSERT_TRUE(permit.has_value()) << i;
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(permits.try_acquire().has_value());
  EXPECT_EQ(permits.available(), 0u);
  // A permit outlives the service that handed it out and gives itself back.
  std::optional<script::RunPermits::Permit> kept = std::move(held.back());
  held.pop_back();
  held.clear();
  EXPECT_EQ(permits.available(), 3u);
  kept.reset();
  EXPECT_EQ(permits.available(), 4u);
}

TEST(ServiceTest, BackgroundWorkRemembersTheRuntime) {
  asio::io_context io;
  // The io_context's executor is compared after converting it to asio::any_io_executor, the type
  // the service stores.
  const auto with = test::make_service(fake(), io.get_executor());
  ASSERT_TRUE(with.runtime().has_value());
  EXPECT_TRUE(*with.runtime() == asio::any_io_executor(io.get_executor()));
  EXPECT_TRUE(with.cdp_push().runtime().has_value());
  ASSERT_TRUE(with.crawls().runtime().has_value());
  EXPECT_TRUE(*with.crawls().runtime() == asio::any_io_executor(io.get_executor()));
  // Without an executor, the service, its push channel and its crawl list all report no runtime.
  const auto without = test::make_service(fake());
  EXPECT_FALSE(without.runtime().has_value());
  EXPECT_FALSE(without.cdp_push().runtime().has_value());
  EXPECT_FALSE(without.crawls().runtime().has_value());
  // No job yet, and the first takes number 1.
  EXPECT_TRUE(without.crawls().snapshots().empty());
  // Crawl job numbers start at 1.
  EXPECT_EQ(without.crawls().take_number(), 1u);
}

TEST(ServiceTest, TheFirstPushSinkStaysForGood) {
  const auto service = test::make_service(fake());
  // There is no sink until one is set.
  EXPECT_EQ(service.cdp_push().sink(), nullptr);
  // Both peers have an empty LineWriter; only their identity matters to this test.
  auto first = std::make_shared<mcp::Peer>(std::weak_ptr<mcp::LineWriter>());
  auto second = std::make_shared<mcp::Peer>(std::weak_ptr<mcp::LineWriter>());
  service.cdp_push().set_sink_if_absent(first);
  const auto held = service.cdp_push().sink();
  ASSERT_NE(held, nullptr);
  // A sink is already present, so this call leaves the first one in place.
  service.cdp_push().set_sink_if_absent(second);
  EXPECT_EQ(service.cdp_push().sink(), held);
}

}  // namespace
}  // namespace tovrin_mcp::tool
