// Small helpers the view's scripts share. Every text from the device goes into the page
// as text (textContent), never as markup: a selection can hold anything a web page holds.
"use strict";

const Dom = {
  // el("div", {class: "a", dataset: {k: "v"}, onclick: f}, child, "text", …)
  el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === "dataset") Object.assign(node.dataset, value);
      else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
      else if (name === "text") node.textContent = String(value);
      else node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  },

  replace(node, ...children) {
    node.replaceChildren(...children.flat().filter((c) => c !== undefined && c !== null && c !== false));
  },

  // A short stable key of a string (FNV-1a), to tell frames when their document changed.
  key(text) {
    let hash = 0x811c9dc5;
    for (let i = 0; i < text.length; i++) {
      hash ^= text.charCodeAt(i);
      hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return hash.toString(16);
  },

  // A sandboxed frame for HTML that came with a request (a mail body, a note): no
  // scripts, no forms; the server's policy lets it load images from the view only.
  frame(src, title, lazy) {
    return Dom.el("iframe", { src, title, sandbox: "", referrerpolicy: "no-referrer", loading: lazy ? "lazy" : undefined });
  },

  // Redraws `node` only when the part it shows changed, so frames keep their documents.
  drawIfChanged(node, part, draw) {
    const text = JSON.stringify(part === undefined ? null : part);
    if (node.dataset.drawn === Dom.key(text) && node.childNodes.length) return;
    node.dataset.drawn = Dom.key(text);
    draw();
  },
};
