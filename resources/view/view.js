// The view's life: the state from the server (pushed on every change of the device), the
// drawing, and the person's hands, each a POST carrying the page's token.
"use strict";

(() => {
  const { el, replace } = Dom;
  const token = document.querySelector('meta[name="vellora-token"]').content;
  const still = new URLSearchParams(location.search).has("still");
  let state = {};

  function toast(text, failed) {
    const node = document.getElementById("toast");
    node.textContent = text;
    node.className = "toast shown" + (failed ? " failed" : "");
    clearTimeout(toast.timer);
    toast.timer = setTimeout(() => { node.className = "toast"; }, 4000);
  }

  async function act(path, body) {
    try {
      const response = await fetch(path, {
        method: "POST",
        headers: { "X-Vellora-Token": token, "Content-Type": "application/json" },
        body: body === undefined ? "" : JSON.stringify(body),
      });
      const answer = await response.json();
      if (answer.status !== 0) toast((answer.error || "refused").trim(), true);
      else if (answer.output && answer.output.outcome) toast(answer.output.outcome);
      return answer;
    } catch (error) {
      toast("the view did not answer: " + error.message, true);
      return null;
    }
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
    state = next || {};
    Phone.draw(state, hands);
    Apps.draw(state, hands);
    drawErrors();
    document.body.dataset.generation = String(state.generation || 0);
  }

  document.getElementById("home-button").addEventListener("click", hands.home);
  // The device clock moves on between changes.
  setInterval(() => {
    const clock = document.getElementById("device-clock");
    if (clock) clock.textContent = Phone.clockText(state.facts || {});
  }, 10000);

  if (still) {
    document.body.classList.add("still");
    fetch("/api/state").then((r) => r.json()).then((s) => { draw(s); document.body.dataset.ready = "true"; });
    return;
  }
  const live = document.getElementById("live");
  const events = new EventSource("/api/events");
  events.addEventListener("state", (event) => draw(JSON.parse(event.data)));
  events.addEventListener("open", () => { live.textContent = "live"; live.className = "live on"; });
  events.addEventListener("error", () => { live.textContent = "reconnecting…"; live.className = "live off"; });
})();
