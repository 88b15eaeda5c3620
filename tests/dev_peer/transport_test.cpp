// The model behind the real connection actor: the handshake accepts its
// catalog, and answers with bodies in both directions pass the transport's
// credit and digest checks.

#include "ipc/actor_fixture.hpp"

#include "browser/wire/pages.hpp"
#include "browser/wire/tabs.hpp"
#include "domain/operation_codes.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"

namespace tovrin_mcp::ipc::v7::actor::test {
namespace {

namespace op = domain::op;

constexpr std::string_view kFixture = R"json({
  "tabs": [{"token": "abababababababababababababababab", "number": 1, "url": "https://t.test/"}],
  "pages": {"https://t.test/": {"title": "T", "elements": [{"role": "link", "name": "Go", "href": "https://t.test/go"}]}}
})json";

class ModelTransportTest : public ActorTest {
 protected:
  dev_peer::model::BrowserModel& serve() {
    auto state = dev_peer::model::load_fixture(kFixture);
    if (!state) throw std::runtime_error(state.error());
    model_ = std::make_unique<dev_peer::model::BrowserModel>(std::move(*state));
    dev_peer::Config config;
    config.catalog = dev_peer::model::BrowserModel::catalog();
    model_->install(start_peer(config));
    return *model_;
  }

  // The peer, whose handlers call into the model, ends in TearDown, before the model.
  std::unique_ptr<dev_peer::model::BrowserModel> model_;
};

TEST_F(ModelTransportTest, QueryAndSnapshotOverTheConnection) {
  serve();
  PeerHandle handle = connect_ok();
  auto tabs = await(call(handle, request(op::QueryTabs, browser::tranche::encode_tabs_query(1))));
  ASSERT_TRUE(tabs.has_value());
  const auto records = browser::tranche::decode_tabs_query(tabs->metadata, tabs->body, 1);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);

  const auto encoded = browser::tranche::encode_ax_snapshot((*records)[0].tab, 1, 1, 100);
  ASSERT_TRUE(encoded.has_value());
  auto snapshot = await(call(handle, request(op::SnapshotAx, *encoded)));
  ASSERT_TRUE(snapshot.has_value());
  const auto decoded = browser::tranche::decode_ax_snapshot(snapshot->metadata, snapshot->body, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text, "- link \"Go\" [ref=e1]\n");
  EXPECT_TRUE(peer_->log().violations.empty());
}

TEST_F(ModelTransportTest, FailuresArriveAsOperationErrors) {
  serve();
  PeerHandle handle = connect_ok();
  std::vector<std::uint8_t> unknown(24, 0x01);
  auto closed = await(call(handle, request(op::CloseTab, unknown)));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, RequestOutcomeError::Kind::Operation);
  EXPECT_EQ(closed.error().code, 4u);
}

// A request its handler holds back is answered later with the metadata it
// came with, and the log keeps the peak of open requests, whether or not the
// peer records the frames.
class HeldRequestTest : public ActorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldRequestTest, HeldRequestsAreAnsweredWithTheirOwnMetadata) {
  dev_peer::Config config;
  config.record_frames = GetParam();
  auto& peer = start_peer(config);
  peer.on(1, [](const dev_peer::Request&) { return Reply::never(); });
  PeerHandle handle = connect_ok();
  constexpr std::uint32_t kHeld = 3;

  auto calls = [](PeerHandle p) -> asio::awaitable<std::vector<RequestOutcome>> {
    std::vector<RequestHandle> handles;
    for (std::uint32_t i = 0; i < kHeld; ++i) {
      handles.push_back(co_await admitted(p, request(1, pattern(10 + i, static_cast<std::uint8_t>(i)))));
    }
    std::vector<RequestOutcome> outcomes;
    for (auto& held : handles) outcomes.push_back(co_await held.wait());
    co_return outcomes;
  };
  auto done = asio::co_spawn(io_, calls(handle), asio::use_future);
  ASSERT_TRUE(peer.wait_until([](const dev_peer::Log& log) { return log.open_requests_peak == kHeld; }));
  // Answered last first, so that each answer is matched to its own request.
  for (std::uint32_t id = kHeld; id >= 1; --id) peer.answer(id, echo);
  ASSERT_EQ(done.wait_for(300s), std::future_status::ready);
  const auto outcomes = done.get();

  ASSERT_EQ(outcomes.size(), kHeld);
  for (std::uint32_t i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(outcomes[i]) << i;
    EXPECT_EQ(outcomes[i]->metadata, pattern(10 + i, static_cast<std::uint8_t>(i)));
  }
  // A request after the held ones leaves the peak as it was.
  settle(handle);
  const auto log = peer.log();
  EXPECT_EQ(log.open_requests_peak, kHeld);
  EXPECT_TRUE(log.violations.empty());
}

INSTANTIATE_TEST_SUITE_P(FrameLog, HeldRequestTest, ::testing::Values(true, false));

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor::test
