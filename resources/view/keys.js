// The keyboard while a composer is open: as on the phone, it is the only thing on the
// screen to act on. What lies behind it on the screen is inert; Tab and Shift-Tab go
// round the composer (its frames included); Escape cancels it. Focus goes into the
// composer when it opens and back where it was when it goes. A frame that holds the focus
// shows it (the browser matches no :focus on a frame whose document has it).
"use strict";

const Keys = (() => {
  const compose = () => document.getElementById("compose");
  const behind = ["status-bar", "app", "lockscreen", "menu"];
  const focusable = "button:not([disabled]), a[href], iframe, input, select, textarea, [tabindex]:not([tabindex='-1'])";
  let backwards = false;
  let byTab = false; // the focus last moved by Tab, not by a click
  let returnTo = null;

  function open() {
    const node = compose();
    return !node.hidden && node.dataset.state === "open";
  }

  function stops() {
    return [...compose().querySelectorAll(focusable)].filter((node) => node.getClientRects().length > 0);
  }

  function focusEnd(last) {
    const list = stops();
    if (list.length) list[last ? list.length - 1 : 0].focus();
  }

  // Called by the drawing each time the composer's state may have changed.
  function composerDrawn() {
    const isOpen = open();
    for (const id of behind) document.getElementById(id).inert = isOpen;
    const node = compose();
    if (isOpen && !node.contains(document.activeElement)) {
      if (!returnTo) returnTo = document.activeElement;
      // The sheet as a whole, as a dialog takes it: Tab goes on to its first button.
      node.focus();
    } else if (!isOpen && returnTo) {
      const back = returnTo;
      returnTo = null;
      if (node.contains(document.activeElement) || document.activeElement === document.body) {
        if (back.isConnected && !back.closest("[inert]")) back.focus();
      }
    }
  }

  function markFocusedFrame() {
    for (const frame of document.querySelectorAll("iframe.focused")) frame.classList.remove("focused");
    const active = document.activeElement;
    if (active && active.tagName === "IFRAME") active.classList.add("focused");
  }

  function watch(hands) {
    // The focus going into a frame takes it from this window.
    window.addEventListener("blur", () => setTimeout(markFocusedFrame));
    window.addEventListener("focus", markFocusedFrame);
    document.addEventListener("focusin", markFocusedFrame);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Tab") {
        backwards = event.shiftKey;
        byTab = true;
      }
      if (!open()) return;
      if (event.key === "Escape") {
        event.preventDefault();
        hands.tap("cancel");
      } else if (event.key === "Tab") {
        const list = stops();
        if (!list.length) return;
        const edge = event.shiftKey ? list[0] : list[list.length - 1];
        if (document.activeElement === edge || document.activeElement === compose()) {
          event.preventDefault();
          focusEnd(event.shiftKey);
        }
      }
    });
    // Tab leaving a frame of the composer is not seen as a key here: the focus arriving
    // outside it is sent back in. A click elsewhere (the Home button, the panes beside
    // the phone) is the person's hand, and takes the focus where it goes.
    document.addEventListener("pointerdown", () => { byTab = false; }, true);
    document.addEventListener("focusin", (event) => {
      if (open() && byTab && !compose().contains(event.target)) focusEnd(backwards);
    });
  }

  return { watch, composerDrawn };
})();
