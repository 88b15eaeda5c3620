// Many operations on one connection, each racing a cancellation of its own,
// on a client run by two threads: one at a time, all at once, and all at
// once with some cancelled from another thread while they run. The races
// between an answer and a cancellation wait end on different threads; under
// the sanitizer presets any use of a finished wait shows there.

#include "ipc_browser_fixture.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"

#include <thread>

namespace tovrin_mcp::browser::test {
namespace {

using dev_peer::model::BrowserModel;

class IpcBrowserStressTest : public IpcBrowserTest {
 protected:
  IpcBrowser& start_model() {
    auto fixture = dev_peer::model::load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
    if (!fixture) throw std::runtime_error(fixture.error());
    model_ = std::make_unique<BrowserModel>(std::move(*fixture));
    auto config = peer_config(BrowserModel::catalog());
    config.record_frames = false;
    model_->install(start_peer(std::move(config)));
    return make_browser();
  }

  void TearDown() override {
    IpcBrowserTest::TearDown();
    model_.reset();
  }

  std::unique_ptr<BrowserModel> model_;
};

TEST_F(IpcBrowserStressTest, EveryRacedOperationEndsOnceWithItsAnswerOrCancelled) {
  auto& browser = start_model();
  constexpr int kSpaced = 200;
  constexpr int kBurst = 200;

  for (int i = 0; i < kSpaced; ++i) {
    const CallContext ctx{BrowserCancellation::create()};
    auto tabs = await(browser.query_tabs(ctx, kTabScopeAll));
    ASSERT_TRUE(tabs) << "call " << i << ": " << tabs.error();
    EXPECT_FALSE(tabs->empty());
  }

  for (const bool cancel_some : {false, true}) {
    SCOPED_TRACE(cancel_some ? "some cancelled" : "none cancelled");
    std::vector<CallContext> contexts(kBurst);
    for (auto& ctx : contexts) ctx.cancellation = BrowserCancellation::create();
    std::vector<Pending<BrowserResult<std::vector<TabRecord>>>> pending;
    pending.reserve(kBurst);
    for (const auto& ctx : contexts) pending.push_back(spawn(browser.query_tabs(ctx, kTabScopeAll)));
    if (cancel_some) {
      std::jthread canceller([&contexts] {
        for (std::size_t i = 0; i < contexts.size(); i += 3) contexts[i].cancellation->cancel();
      });
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto tabs = pending[i].get();
      if (tabs) continue;
      // Only a call that was cancelled may fail, and only as cancelled.
      EXPECT_TRUE(contexts[i].cancellation->is_cancelled()) << "call " << i << ": " << tabs.error();
      EXPECT_EQ(tabs.error(), BrowserError::Cancelled) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser::test
