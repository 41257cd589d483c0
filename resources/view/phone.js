// The phone itself: the frame turned with the front app, the status bar, the front app
// with its selection, the selection menu, the lock screen and the compose window.
"use strict";

const Phone = (() => {
  const { el, replace, frame, key, drawIfChanged } = Dom;

  const serviceTitles = {
    Twitter: "Twitter", Facebook: "Facebook", SinaWeibo: "Sina Weibo", TencentWeibo: "Tencent Weibo",
  };

  // The device clock: the fixed time the facts name, else now.
  function clockText(facts) {
    const clock = facts && facts.clock;
    const date = clock && clock !== "system" ? new Date(clock) : new Date();
    if (isNaN(date)) return "";
    const locale = String((facts && facts.locale) || "en_US").split("@")[0].replace("_", "-");
    try {
      return date.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
    } catch (e) {
      return date.toTimeString().slice(0, 5);
    }
  }

  function drawFrame(state) {
    const screen = state.screen || {};
    const orientation = screen.frontAppOrientation || (state.facts || {}).frontAppOrientation || 1;
    const phone = document.getElementById("phone");
    phone.className = "phone orient-" + orientation;
    phone.dataset.orientation = orientation;
  }

  function drawStatusBar(state) {
    const facts = state.facts || {};
    const locked = !!(state.screen ? state.screen.locked : facts.locked);
    replace(document.getElementById("status-bar"),
      el("span", { class: "carrier", text: "Vellora" }),
      el("span", { class: "clock", id: "device-clock", text: clockText(facts) }),
      el("span", { class: "lock-state", id: "lock-state", dataset: { locked: String(locked) },
                   text: locked ? "Locked" : "Unlocked" }));
  }

  // The front app: the sample selection the view's app shows.
  function drawApp(state) {
    const app = state.app || {};
    const node = document.getElementById("app");
    drawIfChanged(node, app, () => {
      const words = app.words || [];
      const value = (name) => { const at = words.indexOf(name); return at >= 0 ? words[at + 1] : undefined; };
      // The sample site has a server of its own, apart from the view's.
      const site = app.site || "";
      let content;
      if (app.sample === "web") {
        content = [el("div", { class: "app-bar", text: "harbour.example · Safari" }),
                   frame(site + "/harbour/index.html", "the web view")];
      } else if (app.sample === "image") {
        content = [el("div", { class: "app-bar", text: "Photos" }),
                   el("div", { class: "image-view selected" }, el("img", { src: site + "/harbour/images/boat.png", alt: "" }))];
      } else {
        content = [el("div", { class: "app-bar", text: "Text view" }),
                   el("div", { class: "text-view" },
                      el("span", { class: "selected", text: value("--text") || "" }),
                      value("--url") ? el("div", { class: "link", text: value("--url") }) : null)];
      }
      node.dataset.kind = app.sample || "";
      replace(node, content);
    });
  }

  function iconPath(entry, scale) {
    const name = String(entry.action || "").replace(/^sendTo/, "").replace(/:$/, "");
    if (!/^[A-Za-z]+$/.test(name)) return null;
    return "/icons/" + name + (scale === 2 ? "@2x" : "") + ".png";
  }

  // The callout bar the phone draws above the selection: Vellora's entries in order,
  // their titles in the device language and their images from the bundle.
  function drawMenu(state, onPick) {
    const menu = state.menu || [];
    const scale = Number((state.facts || {}).screenScale || 1);
    const node = document.getElementById("menu");
    drawIfChanged(node, { menu, scale }, () => {
      const entries = menu.map((entry) => {
        const service = String(entry.action || "").replace(/^sendTo/, "").replace(/:$/, "");
        const image = entry.image || {};
        const src = iconPath(entry, scale);
        return el("button", { class: "menu-entry", type: "button", role: "menuitem",
                              dataset: { service, action: entry.action }, onclick: () => onPick(service) },
          src ? el("img", { src, alt: "", width: image.width ? image.width / scale : 29,
                            height: image.height ? image.height / scale : 29 }) : null,
          el("span", { text: entry.title }));
      });
      replace(node, entries.length ? el("div", { class: "callout-bar" }, entries)
                                   : el("div", { class: "callout-empty", text: "the menu offers nothing" }));
    });
  }

  function drawLockscreen(state) {
    const locked = !!(state.screen ? state.screen.locked : (state.facts || {}).locked);
    const node = document.getElementById("lockscreen");
    node.hidden = !locked;
    replace(node, el("div", { class: "lock-clock", text: clockText(state.facts || {}) }),
                  el("div", { class: "lock-hint", text: "slide to unlock" }));
  }

  function utf16Length(text) {
    return String(text || "").length; // JavaScript strings count UTF-16 code units, as the phone does
  }

  function images(list) {
    return el("div", { class: "pictures" },
      (list || []).map((image) => el("img", { class: "picture", src: "/api/blob/" + image.sha256, alt: "",
                                               dataset: { sha256: image.sha256, bytes: image.bytes } })));
  }

  function attachments(list) {
    return el("div", { class: "attachments" }, (list || []).map((attachment) => {
      const picture = /^image\//.test(attachment.type || "");
      return el("figure", { class: "attachment", dataset: { sha256: attachment.sha256 } },
        picture ? el("img", { class: "picture", src: "/api/blob/" + attachment.sha256, alt: "" }) : null,
        el("figcaption", { text: (attachment.fileName || "") + " · " + (attachment.type || "") + " · " + attachment.bytes + " bytes" }));
    }));
  }

  function bar(left, title, right) {
    return el("div", { class: "sheet-bar" }, left, el("span", { class: "sheet-title", text: title }), right);
  }

  function tapButton(tap, label, onTap, strong) {
    return el("button", { type: "button", class: "tap" + (strong ? " strong" : ""), dataset: { tap },
                          onclick: () => onTap(tap) }, label);
  }

  function socialSheet(composer, facts, onTap) {
    const service = composer.serviceType || "";
    const limit = facts["composerTextLimit." + service];
    const length = utf16Length(composer.initialText);
    const count = typeof limit === "number" ? length + " / " + limit : String(length);
    return el("div", { class: "sheet social" },
      bar(tapButton("cancel", "Cancel", onTap), serviceTitles[service] || service, tapButton("post", "Post", onTap, true)),
      el("div", { class: "sheet-body" },
        el("div", { class: "sheet-text", text: composer.initialText || "" }),
        images(composer.images)),
      el("ul", { class: "links" }, (composer.urls || []).map((url) => el("li", { class: "link", text: url }))),
      el("div", { class: "count" + (typeof limit === "number" && length > limit ? " over" : ""), text: count }));
  }

  function field(label, value) {
    return el("div", { class: "field" }, el("span", { class: "field-label", text: label }),
              el("span", { class: "field-value", text: value || "" }));
  }

  function mailSheet(composer, onTap) {
    const html = typeof composer.htmlBody === "string";
    return el("div", { class: "sheet mail" },
      bar(tapButton("cancel", "Cancel", onTap), "New Message", tapButton("send", "Send", onTap, true)),
      field("To:", ""), field("Subject:", ""),
      html ? el("div", { class: "mail-body" }, frame("/frame/mail?k=" + key(composer.htmlBody), "the mail's body"))
           : el("div", { class: "mail-body plain", text: composer.body || "" }),
      attachments(composer.attachments));
  }

  function messageSheet(composer, onTap) {
    return el("div", { class: "sheet message" },
      bar(tapButton("cancel", "Cancel", onTap), "New Message", tapButton("send", "Send", onTap, true)),
      field("To:", ""),
      el("div", { class: "bubble", text: composer.body || "" }),
      attachments(composer.attachments));
  }

  // Vellora's window, level and all, in a line of details beside the phone: on the screen
  // it would cover the app's title.
  function drawWindowDetails(windowOfVellora) {
    const node = document.getElementById("window-details");
    node.textContent = windowOfVellora
      ? "Vellora's window: level " + windowOfVellora.level + " (" + windowOfVellora.levelName + ")" : "";
  }

  // The window Vellora's composer opens above the app at its level; "Closing" in the half
  // second between the person's tap and the window going.
  function drawComposer(state, onTap) {
    const screen = state.screen || {};
    const node = document.getElementById("compose");
    const composer = screen.composer;
    const windowOfVellora = (screen.windows || []).find((w) => w.rootViewController === "VelloraViewController" && w.visible);
    // A mail or message the person has sent stays presented until its window goes.
    const composerState = screen.composerFinished ? "closing" : screen.composerState || "none";
    drawWindowDetails(windowOfVellora);
    drawIfChanged(node, { composer, composerState, facts: state.facts }, () => {
      node.hidden = composerState === "none";
      node.dataset.state = composerState;
      node.dataset.kind = composer ? composer.kind || composer.class || "" : "";
      if (composerState === "none") return replace(node);
      if (composerState === "closing" || !composer) {
        return replace(node, el("div", { class: "closing", id: "closing", text: "Closing" }));
      }
      let sheet;
      if (composer.kind === "social") sheet = socialSheet(composer, state.facts || {}, onTap);
      else if (composer.kind === "mail") sheet = mailSheet(composer, onTap);
      else if (composer.kind === "message") sheet = messageSheet(composer, onTap);
      else sheet = el("div", { class: "sheet", text: composer.class || "a controller" });
      replace(node, sheet);
    });
    Keys.composerDrawn();
  }

  function draw(state, hands) {
    drawFrame(state);
    drawStatusBar(state);
    drawApp(state);
    drawMenu(state, hands.share);
    drawLockscreen(state);
    drawComposer(state, hands.tap);
  }

  return { draw, clockText };
})();
