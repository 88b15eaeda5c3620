#pragma once

// BrowserPort: the asynchronous browser operations through which the rest of
// the system reaches the browser, one interface per family (port/). IpcBrowser
// implements it over the private protocol; the broker holds it as
// std::shared_ptr<BrowserPort>.
//
// Every operation is a coroutine on the caller's executor and takes the
// caller's CallContext first, by reference: the caller keeps the context alive
// until the operation completes (co_await it directly). Every other argument
// is taken by value so that it lives in the coroutine frame. Each operation
// yields its result or a BrowserError; the fixed facts of each (protocol
// operation, class, deadline, loss flag, malformed-answer rule, development
// mark) are in wire/operations.hpp under the PortOperation of the same name
// (`act` is PerformAct).
//
// A new operation goes into its family's interface; a new family gets its
// header in port/ and a base here.

#include "browser/port/bookmarks.hpp"
#include "browser/port/captures.hpp"
#include "browser/port/cdp.hpp"
#include "browser/port/extensions.hpp"
#include "browser/port/grants.hpp"
#include "browser/port/history.hpp"
#include "browser/port/interaction.hpp"
#include "browser/port/pages.hpp"
#include "browser/port/result.hpp"
#include "browser/port/settings.hpp"
#include "browser/port/tabs.hpp"
#include "browser/port/upload.hpp"

namespace tovrin_mcp::browser {

class BrowserPort : public TabsPort,
                    public PagesPort,
                    public InteractionPort,
                    public CapturesPort,
                    public CdpPort,
                    public UploadPort,
                    public GrantsPort,
                    public HistoryPort,
                    public BookmarksPort,
                    public SettingsPort,
                    public ExtensionsPort {
 public:
  ~BrowserPort() override = default;
};

}  // namespace tovrin_mcp::browser
