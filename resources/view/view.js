// The view's life: the state from the server (pushed on every change of the device), the
// drawing, and the person's hands, each a POST carrying the page's token.
"use strict";

(() => {
  const { el, replace } = Dom;
  const token = document.querySelector('meta[name="vellora-token"]').content;
  const still = new URLSearchParams(location.search).has("still");
  const live = document.getElementById("live");
  let state = {};
  let events = null;
  let restarted = false;

  // The outcome of the person's last hand, in a live region: screen readers say it.
  function tell(text, failed) {
    const node = document.getElementById("toast");
    node.textContent = text;
    node.className = "toast shown" + (failed ? " failed" : "");
    clearTimeout(tell.timer);
    tell.timer = setTimeout(() => { node.classList.remove("shown"); }, 6000);
  }

  function showLive(text, className) {
    live.textContent = text;
    live.className = "live " + className;
  }

  // The view that served this page is gone, and the running one (started again) knows
  // neither its cookie nor its token: only its new address opens it.
  function sayRestarted() {
    if (restarted) return;
    restarted = true;
    if (events) events.close();
    showLive("restarted", "off");
    document.body.dataset.restarted = "true";
    const node = document.getElementById("restarted");
    node.hidden = false;
    replace(node, el("strong", { text: "The view restarted." }), " ",
      "This page belongs to the view that ran before: open the new address that `vellora view` printed.");
  }

  const restartedText = "the view restarted: open the new address that `vellora view` printed";

  // A request of the page, answered as {ok, json} or {ok: false, text}: its status and
  // its content type are looked at before anything is parsed, and a refusal of the page
  // itself means the view that served it is gone.
  async function ask(path, options) {
    let response;
    try {
      response = await fetch(path, options);
    } catch (error) {
      return { ok: false, text: "the view does not answer: if `vellora view` was started again, open the new address it printed" };
    }
    const type = response.headers.get("Content-Type") || "";
    if (response.status === 403) {
      sayRestarted();
      return { ok: false, restarted: true, text: restartedText };
    }
    if (/^application\/json\b/.test(type)) {
      try {
        return { ok: response.ok, status: response.status, json: await response.json() };
      } catch (error) {
        return { ok: false, text: "the view's answer does not read as JSON (status " + response.status + ")" };
      }
    }
    const text = (await response.text().catch(() => "")).trim().replace(/^refused: /, "");
    return { ok: false, status: response.status, text: text || "the view answered " + response.status };
  }

  const tapWords = { posted: "Posted", sent: "Sent", cancelled: "Cancelled" };

  function outcomeOf(output) {
    if (!output || typeof output !== "object") return "";
    if (typeof output.outcome === "string") return output.outcome;
    if (typeof output.result === "string") return tapWords[output.result] || output.result;
    return "";
  }

  async function act(path, body) {
    const answer = await ask(path, {
      method: "POST",
      headers: { "X-Vellora-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? "" : JSON.stringify(body),
    });
    if (!answer.json) {
      tell(answer.text, true);
      return null;
    }
    const verb = answer.json;
    if (verb.status !== 0) tell(String(verb.error || "refused").trim(), true);
    else if (outcomeOf(verb.output)) tell(outcomeOf(verb.output));
    return verb;
  }

  const hands = {
    tap: (which) => act("/api/tap/" + which),
    home: () => act("/api/home"),
    lock: (locked) => act(locked ? "/api/lock" : "/api/unlock"),
    rotate: (orientation) => act("/api/rotate/" + orientation),
    share: (service) => act("/api/share/" + service),
    setting: (key, value) => act("/api/settings", { key, value }),
    sample: (name) => act("/api/sample/" + name),
  };

  function drawErrors() {
    const node = document.getElementById("errors");
    const errors = Object.entries(state.errors || {});
    node.hidden = errors.length === 0;
    replace(node, errors.map(([part, message]) => el("div", { text: part + ": " + message })));
  }

  function draw(next) {
    state = next && typeof next === "object" ? next : {};
    Phone.draw(state, hands);
    Apps.draw(state, hands);
    drawErrors();
    document.body.dataset.generation = String(state.generation || 0);
  }

  document.getElementById("home-button").addEventListener("click", hands.home);
  Keys.watch(hands);
  // The device clock moves on between changes.
  setInterval(() => {
    const clock = document.getElementById("device-clock");
    if (clock) clock.textContent = Phone.clockText(state.facts || {});
  }, 10000);

  if (still) {
    document.body.classList.add("still");
    ask("/api/state").then((answer) => {
      if (answer.json) draw(answer.json);
      document.body.dataset.ready = "true";
    });
    return;
  }

  // The events, opened again when the browser gives up on them (a refusal ends a stream
  // for good): the state tells then whether the view is merely away or another one runs.
  function listen() {
    events = new EventSource("/api/events");
    events.addEventListener("state", (event) => {
      try {
        draw(JSON.parse(event.data));
      } catch (error) {
        tell("the view sent a state that does not read as JSON", true);
      }
    });
    events.addEventListener("open", () => showLive("live", "on"));
    events.addEventListener("error", () => {
      if (restarted) return;
      showLive("reconnecting…", "off");
      if (events.readyState === EventSource.CLOSED) setTimeout(probe, 1000);
    });
  }

  async function probe() {
    const answer = await ask("/api/state");
    if (answer.restarted) return;
    if (answer.json) return listen();
    setTimeout(probe, 2000);
  }

  listen();
})();
