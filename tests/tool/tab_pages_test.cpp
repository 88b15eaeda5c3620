/*
 * Checks that the hand-written JSON writers in tab_pages give exactly the bytes nlohmann::json's
 * dump gives for the same page objects. It runs them over awkward texts and over page ids of many
 * widths, up to the largest. library_page and library_dump build the expected form. awkward_pages
 * builds tab records and listed pages that point into them. It also checks that listed_pages picks
 * the records that have page ids, in record order, and stores their generations, and that
 * retain_mine_pages keeps only pages marked as mine.
 */
#include "tool/tab_pages.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/json.hpp"

namespace tovrin_mcp::tool {
namespace {

using nlohmann::json;

// Text that needs every kind of care: quotes, backslashes, every control
// byte, DEL, multi-byte UTF-8, line and paragraph separators, invalid UTF-8
// (which the tab codec refuses, but the writer must still write it as the JSON
// library does), and long plain runs around escapes.
const std::vector<std::string>& awkward_texts() {
  // Built once on first use, inside a lambda, so the control-byte string can be assembled before
  // the vector is made.
  static const std::vector<std::string> texts = [] {
    std::string controls;
    // All 32 bytes from 0x00 to 0x1f; DEL is added after them.
    for (int byte = 0; byte < 0x20; ++byte) controls += static_cast<char>(byte);
    return std::vector<std::string>{
        "",
        "Example Domain",
        "say \"hi\" \\ there\\",
        controls + "\x7f",
        "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBB\xBF",
        "</script><!-- & ' /",
        "\\u0041 stays text",
        std::string(37, 'a') + "\"" + std::string(9, 'b') + "\n" + std::string(64, 'c'),
        "bad \xFF\xC3 and \xED\xA0\x80 and \xF0\x9F\x98 end",
        "https://example.com/p?q=a%22b#frag",
    };
  }();
  return texts;
}

domain::TabRef tab_ref(std::uint64_t n) {
  // Only the last token byte is set, to n%5+1, so tokens repeat every five values while the ids
  // differ; for example 1 and 6 both get 2.
  domain::Bytes16 token{};
  token[15] = static_cast<std::uint8_t>(n % 5 + 1);
  return domain::TabRef{domain::TabToken(token), n};
}

// The page object as the JSON library builds and writes it.
json library_page(const ListedPage& page) {
  // The default nlohmann object is a sorted map, so dump writes the keys alphabetically whatever
  // the insertion order; the writer under test must match that order.
  json entry = json::object();
  const std::uint8_t ownership = page.record->ownership;
  // Ownership 1 is written as "mine" and 2 as "user"; any other value is written as
  // "unrestricted". Only ownership 3 adds a tabKey.
  entry["ownership"] = ownership == 1 ? "mine" : ownership == 2 ? "user" : "unrestricted";
  entry["page"] = page.page;
  if (ownership == 3) entry["tabKey"] = domain::tab_key(page.record->tab);
  entry["title"] = page.record->title;
  entry["url"] = page.record->url;
  return entry;
}

std::string library_dump(const json& value) {
  // No indentation and no ASCII escaping. Invalid UTF-8 is replaced with U+FFFD rather than
  // raising an exception, which is what the writer under test must copy.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The records and, pointing into them, their pages.
struct AwkwardPages {
  std::vector<browser::TabRecord> records;
  // Each page points at an element of records. The vectors are only ever moved, which keeps the
  // buffer, so the pointers stay valid.
  std::vector<ListedPage> pages;
};

AwkwardPages awkward_pages() {
  const auto& texts = awkward_texts();
  AwkwardPages out;
  // Sized before any page is taken, so no growth can move a record that a page already points at.
  out.records.resize(texts.size() * 3);
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    browser::TabRecord& record = out.records[i];
    record.tab = tab_ref(i + 1);
    record.generation = 1;
    // Ownership cycles 1, 2, 3, so each text appears with each ownership.
    record.ownership = static_cast<std::uint8_t>(i % 3 + 1);
    record.title = texts[i % texts.size()];
    // The URL index is shifted from the title's: record 0 gets text 0 as title and text 1 as URL,
    // and record 3 gets text 3 and text 2.
    record.url = texts[(i / 3 + 1) % texts.size()];
    // Page numbers of every width, the largest id included.
    const auto page = i == 0 ? boundary::kLastPageId : static_cast<boundary::PageId>(i * 997 % 100003);
    out.pages.push_back(ListedPage{page, &record});
  }
  return out;
}

TEST(TabPages, PageObjectsAreTheLibrarysBytes) {
  const auto awkward = awkward_pages();
  for (const auto& page : awkward.pages) {
    std::string text = "prefix";
    // The writer appends, so the prefix must survive untouched.
    append_page_object(page, text);
    EXPECT_EQ(text, "prefix" + library_dump(library_page(page)))
        << "page " << page.page << " title " << json(page.record->title).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(TabPages, StructuredContentAndLinesAreTheLibrarysBytes) {
  const auto awkward = awkward_pages();
  const auto& all = awkward.pages;
  // No pages, one, two, and all thirty (ten texts times three).
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, all.size()}) {
    const std::span<const ListedPage> pages(all.data(), count);
    json objects = json::array();
    std::string lines;
    for (const auto& page : pages) {
      objects.push_back(library_page(page));
      // Lines are joined by newlines, with none at the end.
      if (!lines.empty()) lines += '\n';
      // Each line is the page id in brackets, a space, and the URL as a quoted JSON string.
      lines += "[" + library_dump(json(page.page)) + "] " + library_dump(json(page.record->url));
    }
    EXPECT_EQ(pages_object(pages).text, library_dump(json{{"pages", objects}})) << count << " pages";
    EXPECT_EQ(tab_page_lines(pages), lines) << count << " pages";
  }
}

TEST(TabPages, OnlyTabsWithAPageAreListedInRecordOrder) {
  boundary::PageRegistry registry;
  // tab_ref(7) is bound first and tab_ref(3) second.
  const auto first = registry.upsert(tab_ref(7));
  const auto second = registry.upsert(tab_ref(3));
  ASSERT_TRUE(first && second);
  std::vector<browser::TabRecord> records(3);
  records[0].tab = tab_ref(3);
  records[0].title = "three";
  records[1].tab = tab_ref(5);  // no page id
  records[2].tab = tab_ref(7);
  records[2].url = "https://example.com/seven";
  // The records carry generations 10, 11 and 12.
  for (std::uint32_t i = 0; i < records.size(); ++i) records[i].generation = 10 + i;
  // The first page already holds 12, which equals records[2]'s generation.
  registry.update_generation(*first, 12);
  const auto first_epoch = registry.epoch(*first);
  const auto pages = listed_pages(records, registry);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].page, *second);
  EXPECT_EQ(pages[0].record, &records[0]);
  EXPECT_EQ(pages[1].page, *first);
  EXPECT_EQ(pages[1].record, &records[2]);
  // The listed generations are stored; an unchanged one leaves the epoch.
  EXPECT_EQ(registry.generation(*second), 10u);
  EXPECT_EQ(registry.generation(*first), 12u);
  // Storing an unchanged generation leaves the epoch as it was.
  EXPECT_EQ(registry.epoch(*first), first_epoch);
}

TEST(TabPages, MineKeepsOnlyTheConnectionsOwnPagesInOrder) {
  std::vector<ListedPage> pages(4);
  // Pages 10, 9, 8 and 7, with no records, since only the page id is read.
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i].page = static_cast<boundary::PageId>(10 - i);
  visual::VisualState visual;
  visual.record_mine(9);
  visual.record_mine(7);
  // Page 42 is marked but not listed, and filtering never adds it.
  visual.record_mine(42);
  retain_mine_pages(pages, visual);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].page, 9u);
  EXPECT_EQ(pages[1].page, 7u);
}

}  // namespace
}  // namespace tovrin_mcp::tool
