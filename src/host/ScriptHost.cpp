/*
 * Runs the interface in a WebKit view: it builds the page, serves its files over the application's
 * own scheme and links its script to the bridge. start() creates the web context, content manager
 * and view, then loads the page while the content filter is fetched. Requests reach serve(), which
 * holds them until useFilter() settles the filter, installed or not. Script messages pass through
 * onMessage to the bridge and are answered through a kept reply object, while event batches go
 * back through evaluate(). After shutdown() nothing more is loaded, evaluated or handed to the
 * bridge.
 */
#include "host/ScriptHost.h"

#include <libsoup/soup.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "common/Messages.h"
#include "host/ContextMenu.h"
#include "host/JsonWriter.h"
#include "host/MessageCodec.h"
#include "host/ResourcePath.h"
#include "host/RuntimeSource.h"
#include "host/ViewTuning.h"

namespace k4::host {

namespace fs = std::filesystem;

namespace {

// Only our own scheme may supply anything; inline script is never allowed. Inline style is, since
// the interface builds style elements at run time.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src k4sync:; style-src k4sync: 'unsafe-inline'; "
    "img-src k4sync: data: blob:; font-src k4sync: data:; connect-src k4sync:; "
    "media-src k4sync: data: blob:; worker-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// One block rule each for http and https, ws and wss, and ftp. The application's own k4sync:
// addresses match none of them.
constexpr const char* kRemoteBlockRules =
    R"([{"trigger":{"url-filter":"^https?:"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^wss?:"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^ftp:"},"action":{"type":"block"}}])";
// The compiled filter is kept in the cache directory under a name that changes with the rules, so
// a later launch loads it instead of compiling it again, and changed rules are never served stale.
std::string filterId() {
  return "k4sync-block-remote-" + std::to_string(g_str_hash(kRemoteBlockRules));
}

// A percentage height resolves against the parent's height, so html and body need theirs before
// #root can fill the window.
constexpr const char* kBaseStyle = "html, body { margin: 0; height: 100%; } #root { height: 100%; }";

// Keeps a reply object, and the script context its answers must be created in, until the call
// is answered. The last reference may go on the worker thread (a promise handle that a module let
// go of there); WebKit objects are released on the main thread only, so the release is sent there.
struct PendingReply {
  // Takes a reference of its own on both objects, because the answer may come long after the
  // signal handler has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)) {}
  ~PendingReply() {
    if (g_main_context_is_owner(g_main_context_default())) {
      webkit_script_message_reply_unref(reply);
      return;
    }
    // This object is gone before the idle callback runs, so the reply and the context move into a
    // heap block that the callback deletes.
    auto* parts = new Parts{reply, std::move(context)};
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
      auto* p = static_cast<Parts*>(data);
      webkit_script_message_reply_unref(p->reply);
      delete p;
      return G_SOURCE_REMOVE;
    }, parts, nullptr);
  }
  // A copy would release the same reply reference twice; sharing goes through the shared pointer
  // in onMessage.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  struct Parts {
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
  };

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
};

// Fit for element text and double-quoted attributes, the two places where pageHtml puts its
// results; a single quote passes unchanged. Each input character is looked at once, so the
// ampersands this adds are not escaped again: "a<b" becomes "a&lt;b".
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The stream holds its own reference to `body`, so callers may drop theirs on return.
void finishWith(WebKitURISchemeRequest* request, GBytes* body, const std::string& type, int status) {
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  auto owned = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  WebKitURISchemeResponse* response = owned.get();
  // The bare media type goes to WebKit; the full one, with its charset, into the headers, which
  // WebKit takes as the response's own.
  std::string bare = type.substr(0, type.find(';'));
  // "text/html; charset=utf-8" gives "text/html" here. A type without a semicolon, such as
  // "text/plain", is kept whole, because find then returns npos.
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");

  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

// The batch is JSON text and is pasted into the call as a script literal, with no further quoting.
// While there is no view, evaluate drops it.
ScriptHost::ScriptHost(MainQueue& mainQueue)
    : mainQueue_(mainQueue),
      bridge_(mainQueue, [this](std::string batch) { evaluate("window.__k4deliver(" + batch + ");"); }) {}

// The WebKit objects are reference-counted and may outlive this host, so the handlers that carry
// `this` are disconnected here; a later signal would otherwise reach a destroyed object. view_ is
// already null if the widget was destroyed first.
ScriptHost::~ScriptHost() {
  shutdown();
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  if (contentManager_) {
    g_signal_handlers_disconnect_by_data(contentManager_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(contentManager_.get(), kMessageHandler);
  }
  if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
}

// Works in the order the view needs: its context and content manager are given at construction,
// and the signals are connected before the page load at the end. The widget is returned with its
// floating reference, for the caller to take; view_ is a bare pointer that the destroy handler
// clears.
GtkWidget* ScriptHost::start(ScriptHostConfig config) {
  config_ = std::move(config);
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  // WebKit keeps its data and caches in the application's own directories, never in a shared
  // default location.
  tuneNetworkProcess();
  auto dataManager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", config_.dataDir.c_str(), "base-cache-directory", config_.cacheDir.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(newLightWebContext(dataManager.get()));
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &ScriptHost::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Makes WebKit treat the scheme as it does https, so the page does not count as insecure
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&ScriptHost::onAutomationStarted), this);
  }

  contentManager_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(contentManager_.get(), kMessageHandler,
                                                                         nullptr);
  // The part after "::" is the signal's detail: it limits the callback to messages posted under
  // this one handler name.
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(contentManager_.get(), signal.c_str(), G_CALLBACK(&ScriptHost::onMessage), this);

  // Injected at document start, so the runtime has run before the bundle's script element is
  // reached.
  std::string runtime = runtimeScript();
  WebKitUserScript* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_.get(), script);
  webkit_user_script_unref(script);
  // The base sheet goes first, so a configured sheet with equal specificity overrides it. All are
  // added at user level, where the page's own normal rules win over them.
  std::vector<std::string> sheets{kBaseStyle};
  sheets.insert(sheets.end(), config_.userStyleSheets.begin(), config_.userStyleSheets.end());
  for (const auto& css : sheets) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(contentManager_.get(), sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  auto ownedSettings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  WebKitSettings* settings = ownedSettings.get();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  tuneSettings(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       contentManager_.get(), "settings", settings, "is-controlled-by-automation",
                                       config_.automation ? TRUE : FALSE, nullptr));
  // An empty or unreadable colour leaves WebKit's default background in place.
  GdkRGBA background;
  if (!config_.background.empty() && gdk_rgba_parse(&background, config_.background.c_str()))
    webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&ScriptHost::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&ScriptHost::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&ScriptHost::onWebProcessTerminated), this);
  limitContextMenuToTextEditing(view_);
  // The widget can be destroyed before this host is. Clearing the pointer keeps evaluate, loadPage
  // and the destructor from touching a dead view.
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* host = static_cast<ScriptHost*>(self);
                     host->shutdown();
                     host->view_ = nullptr;
                   }),
                   this);

  installContentFilter();
  return GTK_WIDGET(view_);
}

// The page starts loading at once, so that the web process starts while the filter is read (or,
// on a first start, compiled); the page's document is held back until the filter is in place, so
// nothing that the page loads can run ahead of it.
void ScriptHost::installContentFilter() {
  loadPage();
  fs::path dir = config_.cacheDir / "content-filters";
  // Kept as a member because onFilterLoaded uses the same store again to save newly compiled
  // rules.
  filterStore_ = GObjectPtr<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(dir.c_str()));
  webkit_user_content_filter_store_load(filterStore_.get(), filterId().c_str(), cancellable_.get(),
                                        &ScriptHost::onFilterLoaded, this);
}

// A failed load is not reported, since a missing entry is the normal case on a first launch; it
// leads to the compile step instead.
void ScriptHost::onFilterLoaded(GObject* store, GAsyncResult* result, gpointer self) {
  GErrorOut error;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
  // Tested before `self` is used: shutdown cancels the operation, and the host may be destroyed by
  // the time this callback runs.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* host = static_cast<ScriptHost*>(self);
  if (filter) {
    host->useFilter(filter);
    return;
  }
  // Not compiled yet (first launch, or new rules): compile and keep it.
  GBytesPtr rules(g_bytes_new_static(kRemoteBlockRules, std::strlen(kRemoteBlockRules)));
  // Saved under the same identifier that the load asks for, so the next launch finds it.
  webkit_user_content_filter_store_save(host->filterStore_.get(), filterId().c_str(), rules.get(),
                                        host->cancellable_.get(), &ScriptHost::onFilterSaved, self);
}

void ScriptHost::onFilterSaved(GObject* store, GAsyncResult* result, gpointer self) {
  GErrorOut error;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* host = static_cast<ScriptHost*>(self);
  if (!filter) {
    // The policy header still keeps remote content out; the page must not stay blank for this.
    g_warning("content filter not installed: %s", error ? error.get()->message : "unknown error");
  }
  // Called with a null filter too, because this call is what releases the held requests.
  host->useFilter(filter);
}

// Accepts null, and takes over the caller's reference otherwise. The order matters: the filter is
// added first, then the flag is set, then the held requests are served. With the flag still false,
// serve would only queue them again.
void ScriptHost::useFilter(WebKitUserContentFilter* filter) {
  if (filter) {
    webkit_user_content_manager_add_filter(contentManager_.get(), filter);
    webkit_user_content_filter_unref(filter);
  }
  filterSettled_ = true;
  // Moving the list out empties the member, and the references taken in serve are dropped when
  // `held` goes out of scope.
  auto held = std::move(heldRequests_);
  for (auto& request : held) serve(request.get());
}

void ScriptHost::loadPage() {
  if (!view_ || shutDown_) return;
  webkit_web_view_load_uri(view_, kPageUri);
}

// Builds one call expression: the runtime's function source, then its configuration as a JSON
// object in parentheses. JSON can stand there as a script literal because the writer escapes
// U+2028 and U+2029.
std::string ScriptHost::runtimeScript() const {
  JsonWriter config;
  config.beginObject().key("handler").string(kMessageHandler);
  // The runtime refuses some calls itself, with the host's own codes and texts.
  config.key("hostMessages").beginObject();
  for (const MessageEntry& entry : messageCatalogue())
    if (entry.code.starts_with("HOST_")) config.key(entry.code).string(entry.text);
  config.endObject().key("maxMessageBytes").integer(static_cast<std::int64_t>(kMaxMessageBytes));
  // The description is already JSON, so it is inserted as it is; passing it to string() would
  // quote it. It is taken once, when start builds the script.
  config.key("modules").json(bridge_.describeModules());
  // The "root" object stays open here; of the two endObject calls in the return, the first closes
  // it and the second the whole configuration.
  config.key("root").beginObject().key("name").string(config_.rootComponent).key("props").map(config_.initialProperties);
  return std::string(kRuntimeSource) + "(" + config.endObject().endObject().take() + ");";
}

// The script element follows the #root element, so the bundle finds its mount point already
// parsed. With no bundle configured the page is just the empty root.
std::string ScriptHost::pageHtml() const {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(config_.applicationName) +
      "</title></head>\n<body><div id=\"root\"></div>\n";
  if (!config_.bundle.empty()) {
    // With resources in /r and the bundle at /r/js/my app.js, the relative path is "js/my app.js"
    // and the address "js/my%20app.js". Slashes are exempt from the escaping, so the path keeps
    // its segments.
    fs::path relative = config_.bundle.lexically_relative(config_.resourceDir);
    GCharPtr escaped(g_uri_escape_string(relative.c_str(), "/", FALSE));
    html += "<script src=\"" + htmlEscape(escaped.get()) + "\"></script>\n";
  }
  html += "</body></html>\n";
  return html;
}

void ScriptHost::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ScriptHost*>(self)->serve(request);
}

// Every request is either held for later or finished exactly once, if only with an empty 404.
void ScriptHost::serve(WebKitURISchemeRequest* request) {
  if (!filterSettled_) {
    // The extra reference keeps the request alive after this callback returns, until useFilter
    // serves it.
    heldRequests_.push_back(GObjectPtr<WebKitURISchemeRequest>::ref(request));
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // G_URI_FLAGS_ENCODED leaves percent escapes in the path, so that resolveResource does the only
  // decoding. "a%2520b" thus names the file "a%20b", not "a b".
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
  // The host may be null even in an address that parses. A failed parse leaves both strings empty,
  // which matches no branch below and ends as a 404.
  std::string host = parsed && g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
  std::string path = parsed ? g_uri_get_path(parsed.get()) : "";

  if (host == "app" && path == "/") {
    std::string html = pageHtml();
    GBytesPtr body(g_bytes_new(html.data(), html.size()));
    finishWith(request, body.get(), "text/html; charset=utf-8", 200);
    return;
  }
  std::optional<fs::path> file;
  if (host == "app") file = resolveResource(config_.resourceDir, path);
  // A refused path, a missing file and a failed mapping all end in the same null, so the page
  // cannot tell them apart.
  GMappedFilePtr mapped(file ? g_mapped_file_new(file->c_str(), FALSE, nullptr) : nullptr);
  if (!mapped) {
    GBytesPtr empty(g_bytes_new_static("", 0));
    finishWith(request, empty.get(), "text/plain", 404);
    return;
  }
  // The bytes keep the mapping alive for as long as WebKit reads them.
  GBytesPtr body(g_mapped_file_get_bytes(mapped.get()));
  mapped.reset();
  finishWith(request, body.get(), mediaTypeFor(*file), 200);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling. Responses
// take the default, requests for a new window are refused, and other navigation goes through only
// if its address starts with the page's own.
gboolean ScriptHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, kPageUri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning TRUE tells WebKit that the reply is handled, perhaps later. The bridge gets `answer`
// to call when the outcome is known; if it is dropped uncalled, the last reference to `pending`
// still releases the reply object.
gboolean ScriptHost::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* host = static_cast<ScriptHost*>(self);
  // Shared so that the callback can be copied, which PendingReply itself does not allow.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Bridge::Reply answer = [pending](std::string json) {
    auto result = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(pending->context.get(), json.c_str()));
    webkit_script_message_reply_return_value(pending->reply, result.get());
  };
  // Messages are defined as JSON texts, so any other script value is answered at once with a
  // rejection and never reaches the decoder.
  if (!jsc_value_is_string(value)) {
    answer(encodeOutcome(Outcome::rejected(MessageId::HostBadMessage)));
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  // Leaving here destroys `answer` and `pending`, so the reply is released without a value and the
  // bridge is not called after its shutdown.
  if (host->shutDown_) return TRUE;
  host->bridge_.handleMessage(text.get(), std::move(answer));
  return TRUE;
}

void ScriptHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no listeners: whatever the old one observed is over.
  if (event == WEBKIT_LOAD_STARTED) static_cast<ScriptHost*>(self)->bridge_.pageReset();
}

gboolean ScriptHost::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* host = static_cast<ScriptHost*>(self);
  // The listeners died with the web process, so the bridge forgets them even when no reload
  // follows.
  host->bridge_.pageReset();
  // Bring the interface back after a crash of the web process, but do not loop on a page that
  // keeps crashing it.
  if (!host->shutDown_ && host->crashReloads_ < 3) {
    // Counting from 0, the first three terminations each reload the page; the fourth finds 3 and
    // leaves it down. The count covers the host's whole life, not a period of time.
    ++host->crashReloads_;
    host->loadPage();
  }
  return TRUE;
}

void ScriptHost::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* host = static_cast<ScriptHost*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, host->config_.applicationName.c_str());
  webkit_application_info_set_version(info, host->config_.version[0], host->config_.version[1],
                                      host->config_.version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, so the handler has to be connected as soon
  // as the session starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&ScriptHost::onCreateAutomationView), self);
}

WebKitWebView* ScriptHost::onCreateAutomationView(WebKitAutomationSession*, gpointer self) {
  // The session drives the one main view; it was created controlled by automation for this.
  return static_cast<ScriptHost*>(self)->view_;
}

// Sends the script without waiting: no callback is passed, so neither its result nor a script
// error comes back. The length is given explicitly, so no terminating zero is relied on.
void ScriptHost::evaluate(const std::string& script) {
  if (!view_ || shutDown_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Runs from both the view's destroy handler and the destructor, in either order; the flag makes
// the second call do nothing. It is set before the bridge is shut down, so that a batch sent
// during that step is dropped by evaluate.
void ScriptHost::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  bridge_.shutdown();
}

}  // namespace k4::host
