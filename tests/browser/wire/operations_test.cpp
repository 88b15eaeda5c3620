#include "browser/wire/operations.hpp"
#include "browser/port.hpp"
#include "domain/operation_codes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

namespace tovrin_mcp::browser {
namespace {

static_assert(std::is_abstract_v<BrowserPort>);

TEST(OperationTable, RowsFollowTheDispatchOrderWithUniqueNames) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < operation_table().size(); ++i) {
    const OperationInfo& row = operation_table()[i];
    EXPECT_EQ(static_cast<std::size_t>(row.slot), i);
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_LE(row.op_first, row.op_last) << row.name;
    EXPECT_LE(row.version_min, row.version_max) << row.name;
  }
  EXPECT_EQ(names.size(), 46u);
}

struct Row {
  PortOperation op;
  std::uint16_t code;
  std::uint16_t version;
  std::uint32_t operation_class;
  std::uint32_t deadline_ms;
  bool outcome_unknown;
  BrowserError malformed;
  bool evicts;
};

// The operations whose codecs live beside this table, as their layouts and
// the interface table give them.
TEST(OperationTable, SubmissionFieldsOfTabPageAndActOperations) {
  const Row rows[] = {
      {PortOperation::QueryTabs, 0x201, 1, 2, 3000, true, BrowserError::Operation, true},
      {PortOperation::CreateTabWithOptions, 0x202, 1, 4, 30000, true, BrowserError::TransportOutcomeUnknown,
       true},
      {PortOperation::CloseTab, 0x203, 1, 4, 3000, true, BrowserError::TransportOutcomeUnknown, true},
      {PortOperation::CommitNavigation, 0x210, 1, 4, 30000, true, BrowserError::TransportOutcomeUnknown,
       true},
      {PortOperation::WaitForCondition, 0x211, 1, 0, 35000, false, BrowserError::Operation, true},
      {PortOperation::SnapshotAx, 0x300, 1, 2, 10000, false, BrowserError::Operation, true},
      {PortOperation::ReadContent, 0x400, 1, 2, 10000, false, BrowserError::Operation, true},
      {PortOperation::CreateTab, 0x001, 1, 0, 3000, true, BrowserError::TransportOutcomeUnknown, true},
      {PortOperation::NavigateTab, 0x002, 1, 0, 3000, true, BrowserError::TransportOutcomeUnknown, true},
      {PortOperation::ReadPage, 0x003, 1, 0, 3000, false, BrowserError::Operation, true},
      {PortOperation::ListTabs, 0x200, 1, 2, 3000, false, BrowserError::Operation, true},
      {PortOperation::PerformAct, 0x500, 2, 4, 10000, true, BrowserError::TransportOutcomeUnknown, true},
  };
  for (const Row& row : rows) {
    const PreparedRequest request = prepare_request(row.op, {1, 2}, {3});
    const std::string_view name = operation_info(row.op).name;
    EXPECT_EQ(request.operation, row.code) << name;
    EXPECT_EQ(request.version, row.version) << name;
    EXPECT_EQ(request.operation_class, row.operation_class) << name;
    EXPECT_EQ(request.deadline_ms, row.deadline_ms) << name;
    EXPECT_EQ(request.outcome_unknown, row.outcome_unknown) << name;
    EXPECT_EQ(request.metadata, (Bytes{1, 2})) << name;
    EXPECT_EQ(request.body, (Bytes{3})) << name;
    EXPECT_EQ(malformed_answer_error(row.op), row.malformed) << name;
    EXPECT_EQ(malformed_answer_evicts(row.op), row.evicts) << name;
    EXPECT_FALSE(operation_info(row.op).development_only) << name;
  }
  EXPECT_EQ(operation_info(PortOperation::CommitNavigation).refused_request, BrowserError::InvalidUrl);
  EXPECT_EQ(operation_info(PortOperation::Evaluate).refused_request, BrowserError::InvalidEvaluate);
  EXPECT_EQ(operation_info(PortOperation::SnapshotAx).refused_request, BrowserError::Operation);
}

TEST(OperationTable, RulesThatDependOnTheRequest) {
  // History reads keep the connection on a malformed answer.
  for (const auto op : {PortOperation::HistoryQuery, PortOperation::HistorySearch,
                        PortOperation::HistoryPreviewDeleteRange}) {
    EXPECT_FALSE(malformed_answer_evicts(op));
    EXPECT_EQ(malformed_answer_error(op), BrowserError::Operation);
  }
  // Bookmarks and families: a mutation's malformed answer leaves its outcome in doubt.
  EXPECT_EQ(malformed_answer_error(PortOperation::BookmarksWithDispatch, true),
            BrowserError::TransportOutcomeUnknown);
  EXPECT_EQ(malformed_answer_error(PortOperation::BrowserFamilyWithDispatch, false), BrowserError::Operation);
  EXPECT_THROW((void)prepare_request(PortOperation::Bookmarks, {}), std::logic_error);
  EXPECT_THROW((void)prepare_request(PortOperation::AbortRawCdpScope, {}), std::logic_error);
  EXPECT_THROW((void)prepare_request(PortOperation::Evaluate, {}), std::logic_error);

  // Tab group and window changes: a lost or refused answer leaves the change in doubt.
  for (const auto op : {PortOperation::DevelopmentTabGroups, PortOperation::DevelopmentWindows}) {
    EXPECT_EQ(operation_info(op).loss, LossFlag::Mutations);
    EXPECT_EQ(malformed_answer_error(op, true), BrowserError::TransportOutcomeUnknown);
    EXPECT_EQ(malformed_answer_error(op, false), BrowserError::Operation);
    EXPECT_THROW((void)prepare_request(op, {}), std::logic_error);
  }

  std::size_t development = 0;
  for (const OperationInfo& row : operation_table()) development += row.development_only ? 1 : 0;
  EXPECT_EQ(development, 13u);
  EXPECT_TRUE(operation_info(PortOperation::ProfilesList).development_only);
  EXPECT_FALSE(operation_info(PortOperation::Settings).development_only);
}

TEST(OperationTable, ChosenFormsStayWithinTheOperation) {
  const PreparedRequest read =
      prepare_request_as(PortOperation::BookmarksWithDispatch, RequestForm{0x842, 1, 3, false}, {1}, {2});
  EXPECT_EQ(read.operation, 0x842);
  EXPECT_EQ(read.operation_class, 3u);
  EXPECT_EQ(read.deadline_ms, 5000u);
  EXPECT_FALSE(read.outcome_unknown);
  EXPECT_FALSE(read.mutation);
  EXPECT_EQ(read.metadata, (Bytes{1}));
  EXPECT_EQ(read.body, (Bytes{2}));
  const PreparedRequest change =
      prepare_request_as(PortOperation::BrowserFamilyWithDispatch, RequestForm{domain::op::kFamilyLast, 1, 7, true}, {});
  EXPECT_TRUE(change.outcome_unknown);
  EXPECT_TRUE(change.mutation);
  // Settings keep their loss flag whatever the form says.
  EXPECT_TRUE(
      prepare_request_as(PortOperation::Settings, RequestForm{0x800, 2, 4, false}, {}).outcome_unknown);

  const std::pair<PortOperation, RequestForm> outside[] = {
      {PortOperation::BookmarksWithDispatch, RequestForm{0x847, 1, 2, false}},  // code
      {PortOperation::BookmarksWithDispatch, RequestForm{0x840, 1, 5, false}},  // class
      {PortOperation::Settings, RequestForm{0x800, 3, 4, false}},               // version
      {PortOperation::TypedSettings, RequestForm{0x800, 2, 4, false}},
      {PortOperation::GrantStatus, RequestForm{0x101, 2, 2, false}},
      {PortOperation::SupportsUploadAssign, RequestForm{0x630, 1, 5, false}},  // sends nothing
  };
  for (const auto& [op, form] : outside) {
    EXPECT_THROW((void)prepare_request_as(op, form, {}), std::logic_error) << operation_info(op).name;
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser
