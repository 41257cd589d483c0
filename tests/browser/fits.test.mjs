// `vellora view` on the screens people have: a phone, a tablet, a desktop. Nothing is
// wider than the screen, no share makes the page endless, the composer keeps its counter
// and its pictures in sight, and the keyboard (and what a screen reader says) works as on
// a modal sheet.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { openView, patience, startViewAndSite, stopViewAndSite } from "./device.mjs";

let device, site, browser, url;

const widths = [
  { name: "phone", width: 390, height: 844 },
  { name: "tablet", width: 768, height: 1024 },
  { name: "desktop", width: 1280, height: 800 },
];

before(async () => ({ device, site, browser, url } = await startViewAndSite()));

beforeEach(() => device.clearScreen());

after(() => stopViewAndSite({ device, site, browser }));

async function shared(...words) {
  const answer = await device.vellora("share", ...words);
  assert.equal(answer.status, 0, answer.stderr);
}

// A page of `count` links and two pictures, one of them at an address that answers 404.
function linkPage(count) {
  const links = Array.from({ length: count }, (_, i) => `<a href="${site.origin}/tide-${i}.html">tide ${i}</a>`).join(" ");
  return site.page(device.root, `links-${count}.html`, `<!DOCTYPE html><html><body><p>The harbour at dawn.</p>
<p><img src="gull.png"> <img src="boat.png"> <img src="gone.png"></p><p>${links}</p></body></html>`);
}

// What overflows: the document's width against the screen's, and the parts of the page
// whose boxes pass its right or left edge.
function measure(page) {
  return page.evaluate(() => {
    const outside = [...document.querySelectorAll(".top, #phone, #hands, #toast, .pane, #compose .sheet")]
      .filter((node) => {
        const box = node.getBoundingClientRect();
        return box.width > 0 && (box.left < -0.5 || box.right > innerWidth + 0.5);
      })
      .map((node) => node.id || node.className);
    return {
      scrollWidth: document.documentElement.scrollWidth,
      scrollHeight: document.documentElement.scrollHeight,
      innerWidth,
      innerHeight,
      outside,
    };
  });
}

function assertFits(figures, what) {
  assert.ok(figures.scrollWidth <= figures.innerWidth, `${what}: ${figures.scrollWidth} px wide on ${figures.innerWidth}`);
  assert.deepEqual(figures.outside, [], what);
  // However much the shares held, the page stays a few screens tall.
  assert.ok(figures.scrollHeight < 3 * figures.innerHeight,
    `${what}: ${figures.scrollHeight} px tall on ${figures.innerHeight}`);
}

test("at phone, tablet and desktop widths the page fits, however long a reminder or a note, and whichever way the phone is turned", async () => {
  const long = "Tide ".repeat(8000); // 40,000 characters
  const textFile = path.join(device.root, "long.txt");
  fs.writeFileSync(textFile, long);
  await shared("Reminders", "--wait", "--text-file", textFile);
  await shared("Notes", "--wait", "--text-file", textFile);
  const { file, url: pageUrl } = linkPage(122);
  await shared("Twitter", "--wait", "--web", file, "--page-url", pageUrl);

  for (const { name, width, height } of widths) {
    const page = await openView(browser, url, { width, height });
    await page.locator("#reminders .reminder-title").first().waitFor({ timeout: patience });
    await page.locator("#notes .note").first().waitFor({ timeout: patience });
    await page.locator('#compose[data-kind="social"] .sheet.social').waitFor({ timeout: patience });
    assertFits(await measure(page), `${name}, portrait, a sheet open`);

    for (const orientation of [3, 1]) {
      assert.equal((await device.vellora("rotate", String(orientation))).status, 0);
      await page.locator(`#phone[data-orientation="${orientation}"]`).waitFor({ timeout: patience });
      // Past the turn's animation.
      await page.waitForFunction(() => document.getAnimations().length === 0, null, { timeout: patience });
      assertFits(await measure(page), `${name}, orientation ${orientation}`);
    }
    // The long reminder scrolls inside its pane.
    const pane = await page.locator("#reminders").evaluate((node) => ({ scroll: node.scrollHeight, shown: node.clientHeight }));
    assert.ok(pane.scroll > pane.shown, `${name}: the reminders pane scrolls (${pane.scroll} in ${pane.shown})`);
    await page.close();
  }
});

test("a post of 122 links keeps its counter in sight, its links scrolling above it, and the window's level beside the phone", async () => {
  const { file, url: pageUrl } = linkPage(122);
  await shared("Twitter", "--wait", "--web", file, "--page-url", pageUrl);
  for (const { name, width, height } of widths) {
    const page = await openView(browser, url, { width, height });
    await page.locator('#compose[data-kind="social"] .sheet.social').waitFor({ timeout: patience });
    // The page's own address, then its 122 links.
    assert.equal(await page.locator("#compose .link").count(), 123, name);
    const boxes = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
      const links = document.querySelector("#compose .links");
      return { window: box("#compose"), count: box("#compose .count"), bar: box("#compose .sheet-bar"),
               phone: box("#phone"), details: box("#window-details"), appBar: box("#app .app-bar"),
               linksScroll: links.scrollHeight > links.clientHeight };
    });
    for (const part of ["count", "bar"]) {
      assert.ok(boxes[part].top >= boxes.window.top && boxes[part].bottom <= boxes.window.bottom + 0.5,
        `${name}: the sheet's ${part} inside the window (${JSON.stringify(boxes[part])} in ${JSON.stringify(boxes.window)})`);
    }
    assert.ok(boxes.linksScroll, name + ": the links scroll");
    assert.match(await page.locator("#compose .count").innerText(), /^\d+ \/ 140$/);
    // The window's level is told beside the phone, over nothing of its screen.
    assert.match(await page.locator("#window-details").innerText(), /level 1000 \(statusBar\)/);
    assert.ok(boxes.details.top >= boxes.phone.bottom, name);
    assert.equal(await page.locator("#screen .window-level").count(), 0);
    await page.close();
  }
});

async function framePicturesLoaded(frame, count) {
  await frame.locator("img").nth(count - 1).waitFor({ state: "attached", timeout: patience });
  for (const deadline = Date.now() + patience; ;) {
    const loaded = await frame.locator("img").evaluateAll((images) =>
      images.map((image) => image.complete && image.naturalWidth > 0));
    if (loaded.filter(Boolean).length >= count) return loaded;
    if (Date.now() > deadline) throw new Error("the mail's pictures do not load: " + JSON.stringify(loaded));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function get(port, pathName) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: pathName }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    }).on("error", reject);
  });
}

test("a mail's body shows the pictures the share fetched, from the view's own address, and nothing from elsewhere", async () => {
  const { file, url: pageUrl } = linkPage(2);
  await shared("Mail", "--wait", "--web", file, "--page-url", pageUrl);
  const page = await openView(browser, url);
  await page.locator('#compose[data-kind="mail"] .mail-body iframe').waitFor({ timeout: patience });
  const body = page.frameLocator("#compose .mail-body iframe");
  // Two fetched, one that the site did not have: that one has no bytes to show.
  const loaded = await framePicturesLoaded(body, 2);
  assert.deepEqual(loaded, [true, true, false]);
  const sources = await body.locator("img").evaluateAll((images) => images.map((image) => new URL(image.src)));
  const own = new URL(url).origin;
  assert.deepEqual(sources.map((source) => source.origin), [own, own, own]);
  const screen = await device.json("screen");
  const shown = await body.locator("img").evaluateAll((images) => images.map((image) => image.getAttribute("src")));
  for (const source of shown) assert.ok(!screen.composer.htmlBody.includes(source));

  // The pictures' addresses open only with the key the frame holds.
  const port = Number(new URL(url).port);
  const picture = new URL(shown[0], own);
  assert.equal(await get(port, picture.pathname + picture.search), 200);
  assert.equal(await get(port, picture.pathname), 403);
  assert.equal(await get(port, picture.pathname + "?key=" + "0".repeat(64)), 403);
  assert.equal(await get(port, "/picture/web/" + "0".repeat(64) + picture.search), 404);
  await page.close();
});

test("with a composer open the keyboard stays in it, Escape cancels it, frames show their focus, and the outcome is announced", async () => {
  const page = await openView(browser, url);
  await page.locator("#menu .menu-entry").first().waitFor({ timeout: patience });
  const live = page.locator('#toast[aria-live="polite"]');
  const cases = [
    { service: "Twitter", kind: "social", finish: "post", by: "Enter", told: "Posted" },
    { service: "Mail", kind: "mail", finish: "cancel", by: "Escape", told: "Cancelled" },
  ];
  for (const { service, kind, finish, by, told } of cases) {
    await device.clearScreen();
    const { file, url: pageUrl } = linkPage(3);
    await shared(service, "--wait", "--web", file, "--page-url", pageUrl);
    await page.locator(`#compose[data-kind="${kind}"] .sheet`).waitFor({ timeout: patience });
    // What lies behind on the screen takes no focus, nor any click.
    await page.waitForFunction(() => document.getElementById("menu").inert, null, { timeout: patience });
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let press = 0; press < 14; press++) {
        await page.keyboard.press(key);
        // The focus going into a frame passes through the page's body for a moment.
        const inside = await page.waitForFunction(() => document.getElementById("compose").contains(document.activeElement),
          null, { timeout: patience }).then(() => true, () => false);
        assert.ok(inside, `${service}: ${key} ${press + 1} left the composer for ` +
          (await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))));
      }
    }
    if (kind === "mail") {
      // The body's frame, reached by Tab, draws a ring.
      for (let press = 0; press < 10 && !(await page.evaluate(() => document.activeElement.tagName === "IFRAME")); press++)
        await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.tagName), "IFRAME");
      await page.waitForFunction(() => {
        const style = getComputedStyle(document.activeElement);
        return style.outlineStyle === "solid" && parseFloat(style.outlineWidth) > 0;
      }, null, { timeout: patience });
      await page.locator('#compose button[data-tap="send"]').focus();
    } else {
      await page.locator(`#compose button[data-tap="${finish}"]`).focus();
    }
    await page.keyboard.press(by);
    await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });
    await page.waitForFunction((told) => document.getElementById("toast").textContent === told, told, { timeout: patience });
    assert.equal(await live.innerText(), told);
    assert.equal(await page.evaluate(() => document.getElementById("menu").inert), false);
    const log = (await device.json("log")).messages.filter((m) => m.userInfo && m.userInfo.service === service);
    assert.ok(log.length >= 1, service);
  }
  await page.close();
});
