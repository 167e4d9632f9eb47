// GET /web: a small status page for a browser. On this computer itself (a loopback peer) it
// shows the pairing PIN and opens a pairing window when none is open; anyone else on the
// network sees the page without the PIN, and loading it opens nothing.
#include "server/config.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"
#include "support/json.h"

namespace server {
namespace {

constexpr std::string_view kPlatformWord = "macos";

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orbalune Companion &mdash; {{HOST}}</title>
<style>
  :root {
    --bg: #0b0f19; --card: #151d2f; --border: #1e293b; --text: #f8fafc; --muted: #94a3b8;
    --accent: #38bdf8; --glow: rgba(56, 189, 248, 0.15); --success: #34d399; --footer: #475569;
  }
  * { box-sizing: border-box; }
  body {
    margin: 0; min-height: 100vh; background: var(--bg); color: var(--text);
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
    display: flex; justify-content: center;
  }
  main { width: 100%; max-width: 600px; padding: 2.5rem 1.25rem; }
  header { text-align: center; margin-bottom: 2rem; }
  .logo { font-size: 2rem; font-weight: 800; letter-spacing: -0.02em; }
  .badge {
    display: inline-block; margin-left: 0.5rem; padding: 0.15rem 0.6rem; border-radius: 999px;
    font-size: 0.75rem; font-weight: 600; vertical-align: middle; color: var(--accent);
    background: var(--glow); border: 1px solid var(--border);
  }
  .status {
    display: inline-flex; align-items: center; gap: 0.45rem; margin-top: 0.9rem; padding: 0.35rem 0.9rem;
    border-radius: 999px; font-size: 0.85rem; color: var(--success);
    background: rgba(52, 211, 153, 0.1); border: 1px solid rgba(52, 211, 153, 0.3);
  }
  .dot {
    width: 0.55rem; height: 0.55rem; border-radius: 50%; background: var(--success);
    box-shadow: 0 0 8px var(--success);
  }
  .card {
    background: var(--card); border: 1px solid var(--border); border-radius: 1rem;
    padding: 1.5rem; margin-bottom: 1.25rem; box-shadow: 0 10px 30px rgba(0, 0, 0, 0.35);
  }
  .card h2 { margin: 0 0 1rem; font-size: 1.1rem; }
  .label { color: var(--muted); font-size: 0.9rem; margin: 0 0 0.75rem; }
  .pin {
    font-family: "SF Mono", ui-monospace, Menlo, Consolas, monospace; font-size: 2.75rem;
    font-weight: 700; letter-spacing: 0.3em; text-align: center; color: var(--accent);
    background: var(--glow); border: 2px dashed var(--accent); border-radius: 0.75rem;
    padding: 1rem 0 1rem 0.3em;
  }
  .expires { color: var(--muted); font-size: 0.85rem; margin: 0.75rem 0; text-align: center; }
  button {
    display: block; margin: 0 auto 1rem; padding: 0.4rem 1rem; font-size: 0.8rem; cursor: pointer;
    color: var(--text); background: transparent; border: 1px solid var(--border); border-radius: 0.5rem;
  }
  ol { color: var(--muted); font-size: 0.9rem; padding-left: 1.25rem; margin: 0; line-height: 1.6; }
  ol strong { color: var(--text); }
  .grid { display: grid; grid-template-columns: 1fr 1fr; gap: 1rem; }
  .key { color: var(--muted); font-size: 0.7rem; text-transform: uppercase; letter-spacing: 0.08em; }
  .value { font-weight: 700; margin-top: 0.2rem; word-break: break-word; }
  footer { text-align: center; color: var(--footer); font-size: 0.8rem; margin-top: 2rem; }
</style>
</head>
<body>
<main>
<header>
  <div class="logo">Orbalune<span class="badge">{{PLATFORM}}</span></div>
  <div class="status"><span class="dot"></span> Companion server active</div>
</header>
<section class="card">
  <h2>Device Pairing</h2>
)html";

constexpr std::string_view kPinPart = R"html(  <p class="label">Enter this PIN in your Orbalune mobile app</p>
  <div class="pin" id="pin">{{PIN}}</div>
  <p class="expires">Expires: <span id="countdown">calculating...</span></p>
  <button type="button" onclick="location.reload()">Refresh PIN</button>
)html";

constexpr std::string_view kNoPinPart = R"html(  <p class="label">The pairing PIN is shown only when this page is opened on the computer itself</p>
  <div class="pin" id="pin">&middot;&middot;&middot;&middot;&middot;&middot;</div>
)html";

constexpr std::string_view kBody = R"html(  <ol>
    <li>Open <strong>Orbalune</strong> on your iOS, Android, or BlackBerry device.</li>
    <li>Make sure your mobile device is on the same local network or connected via USB cable.</li>
    <li>Select <strong>{{HOST}}</strong> and enter the 6-digit pairing PIN shown above.</li>
  </ol>
</section>
<section class="card">
  <h2>Server Information</h2>
  <div class="grid">
    <div><div class="key">Host</div><div class="value">{{HOST}}</div></div>
    <div><div class="key">Platform</div><div class="value">{{PLATFORM}}</div></div>
    <div><div class="key">HTTP / WebSocket</div><div class="value">Port {{HTTP_PORT}}</div></div>
    <div><div class="key">Trackpad UDP</div><div class="value">Port {{TRACKPAD_PORT}}</div></div>
  </div>
</section>
<footer>Orbalune Desktop Companion &bull; Headless Linux Edition</footer>
</main>
)html";

constexpr std::string_view kScript = R"html(<script>
  const expiresAt = new Date({{EXPIRES}});
  const countdown = document.getElementById("countdown");
  function tick() {
    const left = expiresAt.getTime() - Date.now();
    if (!(left > 0)) {
      countdown.textContent = "Expired (reloading...)";
      clearInterval(timer);
      setTimeout(() => location.reload(), 1500);
      return;
    }
    const seconds = Math.floor(left / 1000);
    countdown.textContent = Math.floor(seconds / 60) + "m " + String(seconds % 60).padStart(2, "0") + "s";
  }
  const timer = setInterval(tick, 1000);
  tick();
</script>
)html";

constexpr std::string_view kTail = "</body>\n</html>\n";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// A JavaScript string literal that cannot end the script element.
std::string script_string(std::string_view text) {
  std::string out = support::dump_compact(support::json(std::string(text)));
  replace_all(out, "<", "\\u003c");
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string status_page_html(std::string_view host, const PairingSession* window, const PortPlan& ports) {
  std::string page(kHead);
  if (window) {
    std::string pin_part(kPinPart);
    replace_all(pin_part, "{{PIN}}", html_escape(window->pin));
    page += pin_part;
  } else {
    page += kNoPinPart;
  }
  page += kBody;
  if (window) {
    std::string script(kScript);
    replace_all(script, "{{EXPIRES}}", script_string(window->expires_at));
    page += script;
  }
  page += kTail;
  replace_all(page, "{{HTTP_PORT}}", std::to_string(ports.http));
  replace_all(page, "{{TRACKPAD_PORT}}", std::to_string(ports.trackpad_udp));
  // The host last, so nothing in it is read as a placeholder.
  replace_all(page, "{{PLATFORM}}", kPlatformWord);
  replace_all(page, "{{HOST}}", html_escape(host));
  return page;
}

HttpResponse web_placeholder(const CompanionState& state, const std::optional<PeerAddress>& peer,
                             const PairingNetwork& network, const PortPlan& ports) {
  const std::string host = hostname();
  std::optional<PairingSession> window;
  if (is_loopback_peer(peer)) {
    // The address lookup enumerates interfaces and the desktop id comes from its file: both
    // before the lock is taken.
    const std::string lan = network.lan_address();
    const DesktopFacts desktop{desktop_id(), host};
    auto model = state.lock_model();
    window = model->active_session();
    if (!window) window = start_session(*model, desktop, lan, ports.http);
  }
  return HttpResponse::text(200, status_page_html(host, window ? &*window : nullptr, ports),
                            "text/html; charset=utf-8");
}

HttpHandler web_placeholder_handler(const CompanionState& state, const PortPlan& ports, PairingNetwork network) {
  return sync_handler([state, ports, network = std::move(network)](HttpRequest& req) {
    return web_placeholder(state, req.peer, network, ports);
  });
}

}  // namespace server
