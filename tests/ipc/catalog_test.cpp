#include "ipc/v7/catalog.hpp"
#include "ipc/v7/deadlines.hpp"
#include "ipc/v7/frame.hpp"

#include "domain/operation_codes.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::ipc::v7 {
namespace {

TEST(Deadlines, DefaultsAndCapsPerOperationAndVersion) {
  struct Case {
    std::uint16_t operation;
    std::uint16_t version;
    std::uint32_t requested;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x223, 1, 0, 15000},     {0x223, 1, 45000, 30000},   {0x223, 1, 1, 1},
      {0x620, 1, 0, 30000},     {0x620, 1, 200000, 120000}, {0x630, 1, 120000, 120000},
      {0x500, 1, 0, 3000},      {0x500, 2, 0, 10000},       {0x500, 2, 20000, 15000},
      {0x220, 2, 0, 3000},      {0x814, 1, 0, 3000},        {0x846, 1, 0, 5000},
      {0x847, 1, 0, 3000},      {domain::op::kFamilyLast, 1, 0, 30000},       {0x850, 1, 99999, 30000},
      {0x870, 1, 0, 3000},      {0x211, 3, 0, 3000},        {0x211, 1, 0, 35000},
      {0x202, 1, 0, 30000},     {0x201, 1, 9000, 3000},     {0x300, 1, 0, 10000},
      {0x300, 1, 25000, 25000}, {0x810, 1, 0, 5000},        {0x812, 1, 0, 5000},
      {0x813, 1, 0, 30000},     {0x821, 1, 0, 30000},       {0x825, 1, 0, 30000},
      {0x826, 1, 0, 3000},      {0x820, 1, 0, 3000},        {0x830, 1, 0, 3000},
      {0x600, 1, 0, 10000},     {0x610, 1, 0, 15000},       {0x700, 1, 0, 30000},
      {0x710, 1, 0, 30000},     {0x400, 1, 0, 30000},       {0x221, 1, 0, 30000},
      {0x222, 1, 0, 30000},     {0x0, 0, 0, 3000},          {0xffff, 0xffff, 0xffffffff, 3000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_deadline_ms(c.operation, c.version, c.requested), c.expected)
        << std::hex << "operation 0x" << c.operation << " version " << c.version << std::dec << " requested "
        << c.requested;
  }
}

const std::vector<OperationCatalogEntry> kGood = {{1, 1, 4}, {2, 1, 4}, {3, 1, 2}};

TEST(Catalog, AcceptanceTest) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<OperationCatalogEntry> catalog;
    std::expected<void, Error> expected;
  };
  const Case cases[] = {
      {"complete", 0x3f, kGood, {}},
      {"extra feature bits and operations", 0xffffffff, {{1, 7, 4}, {2, 1, 4}, {3, 2, 2}, {0x201, 1, 0}}, {}},
      {"flags 0x1f", 0x1f, kGood, std::unexpected(Error::MissingRequiredFeatureFlags)},
      {"flags before catalog", 0x3e, {}, std::unexpected(Error::MissingRequiredFeatureFlags)},
      {"operation 3 of class 4",
       0x3f,
       {{1, 1, 4}, {2, 1, 4}, {3, 1, 4}},
       std::unexpected(Error::IncompatibleCatalogOperation)},
      {"no operation 2",
       0x3f,
       {{1, 1, 4}, {3, 1, 2}, {4, 1, 4}},
       std::unexpected(Error::MissingCatalogOperation)},
      {"no operation 1, broken 2",
       0x3f,
       {{2, 1, 0}, {3, 1, 2}},
       std::unexpected(Error::MissingCatalogOperation)},
      {"operation 1 of version 0",
       0x3f,
       {{1, 0, 4}, {2, 1, 4}, {3, 1, 2}},
       std::unexpected(Error::IncompatibleCatalogOperation)},
      {"operation 2 of class 5",
       0x3f,
       {{1, 1, 4}, {2, 1, 5}, {3, 1, 2}},
       std::unexpected(Error::IncompatibleCatalogOperation)},
      {"empty", 0x3f, {}, std::unexpected(Error::MissingCatalogOperation)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(require_p60_catalog(c.flags, c.catalog), c.expected) << c.name;
  }
  const ConnectionReady ready{{1}, 0x3f, 1, kGood};
  EXPECT_TRUE(ready.require_p60_catalog().has_value());
  const ConnectionReady missing_flag{{1}, 0x1f, 1, kGood};
  EXPECT_EQ(missing_flag.require_p60_catalog(), std::unexpected(Error::MissingRequiredFeatureFlags));
}

TEST(Catalog, SupportsOperationNeedsExactOperationAndClassAndEnoughVersion) {
  const std::vector<OperationCatalogEntry> catalog = {{0x201, 3, 4}, {0x202, 1, 0}};
  EXPECT_TRUE(catalog_supports_operation(catalog, 0x201, 2, 4));
  EXPECT_TRUE(catalog_supports_operation(catalog, 0x201, 3, 4));
  EXPECT_FALSE(catalog_supports_operation(catalog, 0x201, 4, 4));
  EXPECT_FALSE(catalog_supports_operation(catalog, 0x201, 3, 5));
  EXPECT_FALSE(catalog_supports_operation(catalog, 0x201, 3, 0));
  EXPECT_FALSE(catalog_supports_operation(catalog, 0x203, 1, 4));
  EXPECT_TRUE(catalog_supports_operation(catalog, 0x202, 1, 0));
  EXPECT_FALSE(catalog_supports_operation({}, 0x201, 0, 4));
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7
