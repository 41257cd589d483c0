// The apps behind the front app (Settings' Vellora pane, Notes, Reminders, the pasteboard,
// the messaging center's log) and the person's hands beside the phone.
"use strict";

const Apps = (() => {
  const { el, replace, frame, key, drawIfChanged } = Dom;

  function limitWords(value) {
    if (value === -1) return "no limit";
    if (value === 0) return "none";
    return "at most " + value;
  }

  // The pane as the Settings app shows it: the eight switches, then the two limits. A
  // change goes through the pane, as `vellora settings set` does.
  function drawSettings(state, hands) {
    const settings = state.settings || {};
    const node = document.getElementById("settings");
    drawIfChanged(node, settings, () => {
      const rows = (settings.rows || []).map((row) => {
        const flag = typeof row.value === "boolean";
        const input = flag
          ? el("input", { type: "checkbox", class: "switch", checked: row.value, dataset: { key: row.key },
                          onchange: (event) => hands.setting(row.key, event.target.checked) })
          : el("input", { type: "number", class: "limit", min: -1, step: 1, value: row.value, dataset: { key: row.key },
                          onchange: (event) => hands.setting(row.key, parseInt(event.target.value, 10)) });
        return el("label", { class: "row" + (flag ? " flag" : " number"), dataset: { key: row.key } },
          el("span", { class: "row-name", text: row.name }), input,
          flag ? null : el("span", { class: "row-words", text: limitWords(row.value) }));
      });
      replace(node, rows, settings.footer ? el("p", { class: "footer", text: settings.footer }) : null);
    });
  }

  function dateText(iso) {
    const date = new Date(iso);
    return isNaN(date) ? String(iso || "") : date.toLocaleString();
  }

  function drawNotes(state) {
    const notes = state.notes || [];
    const node = document.getElementById("notes");
    drawIfChanged(node, notes, () => {
      if (!notes.length) return replace(node, el("p", { class: "empty", text: "No notes." }));
      replace(node, notes.slice().reverse().map((note) => el("article", { class: "note", dataset: { id: note.integerId } },
        el("h3", { class: "note-title", text: note.title }),
        el("div", { class: "meta", text: dateText(note.modificationDate) + " · " + note.store }),
        frame("/frame/note/" + note.integerId + "?k=" + key(note.content || ""), "note " + note.integerId, true))));
    });
  }

  function drawReminders(state) {
    const reminders = state.reminders || [];
    const node = document.getElementById("reminders");
    drawIfChanged(node, reminders, () => {
      if (!reminders.length) return replace(node, el("p", { class: "empty", text: "No reminders." }));
      replace(node, el("ul", { class: "reminders" }, reminders.map((reminder) =>
        el("li", { class: "reminder" }, el("span", { class: "check", text: "○" }),
           el("span", { class: "reminder-title", text: reminder.title }),
           el("span", { class: "meta", text: reminder.list })))));
    });
  }

  function valueText(value) {
    if (typeof value === "string") return value;
    if (value && typeof value === "object" && "bytes" in value && "sha256" in value)
      return value.bytes + " bytes, sha256 " + value.sha256.slice(0, 16) + "…";
    return JSON.stringify(value);
  }

  function drawPasteboard(state) {
    const items = (state.pasteboard || {}).items || [];
    const node = document.getElementById("pasteboard");
    drawIfChanged(node, items, () => {
      if (!items.length) return replace(node, el("p", { class: "empty", text: "The pasteboard is empty." }));
      replace(node, items.map((item, index) => el("div", { class: "pb-item" },
        el("div", { class: "meta", text: "item " + (index + 1) }),
        Object.entries(item).map(([type, value]) => el("div", { class: "pb-entry" },
          el("span", { class: "pb-type", text: type }), el("span", { class: "pb-value", text: valueText(value) }))))));
    });
  }

  // The request's text, its links and images in short; blobs by size and digest.
  function summary(userInfo) {
    if (!userInfo || typeof userInfo !== "object") return JSON.stringify(userInfo);
    const parts = [];
    for (const [name, value] of Object.entries(userInfo)) {
      if (Array.isArray(value)) parts.push(name + ": " + value.length);
      else if (typeof value === "string") parts.push(name + ": " + (value.length > 80 ? value.slice(0, 80) + "…" : value));
      else parts.push(name + ": " + valueText(value));
    }
    return parts.join(" · ");
  }

  function drawLog(state) {
    const log = state.log || {};
    const messages = log.messages || [];
    const node = document.getElementById("log");
    drawIfChanged(node, log, () => {
      if (!messages.length) return replace(node, el("p", { class: "empty", text: "No messages delivered." }));
      const shown = messages.length < (log.count || 0) ? el("p", { class: "meta",
        text: "the newest " + messages.length + " of " + log.count + " messages" }) : null;
      // The newest first.
      replace(node, shown, el("ol", { class: "log", reversed: true, start: log.count || messages.length },
        messages.slice().reverse().map((message) => el("li", { class: "log-message" },
          el("div", { class: "message-name", text: String(message.center) + " · " + String(message.name) }),
          el("div", { class: "message-info", text: summary(message.userInfo) })))));
    });
  }

  // Home, the lock, the rotation and the front app's sample selection.
  function drawHands(state, hands) {
    const node = document.getElementById("hands");
    const locked = !!(state.screen ? state.screen.locked : (state.facts || {}).locked);
    const orientation = (state.screen || {}).frontAppOrientation || 1;
    const sample = (state.app || {}).sample || "web";
    drawIfChanged(node, { locked, orientation, sample }, () => {
      const next = { 1: 3, 3: 2, 2: 4, 4: 1 }[orientation] || 1;
      const select = el("select", { id: "sample", onchange: (event) => hands.sample(event.target.value) },
        [["web", "web page"], ["text", "text"], ["image", "image"]].map(([value, label]) =>
          el("option", { value, selected: value === sample }, label)));
      replace(node,
        el("button", { type: "button", id: "press-home", onclick: hands.home }, "Home"),
        el("button", { type: "button", id: "press-lock", dataset: { locked: String(locked) },
                       onclick: () => hands.lock(!locked) }, locked ? "Unlock" : "Lock"),
        el("button", { type: "button", id: "press-rotate", onclick: () => hands.rotate(next) }, "Rotate"),
        el("label", { class: "sample" }, "The app shows ", select));
    });
  }

  function draw(state, hands) {
    drawSettings(state, hands);
    drawNotes(state);
    drawReminders(state);
    drawPasteboard(state);
    drawLog(state);
    drawHands(state, hands);
  }

  return { draw };
})();
