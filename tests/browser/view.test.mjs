// `vellora view` in a real browser: what a share from another terminal shows, the person's
// hands on the page, and what the page refuses to run or to answer.

import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, beforeEach, test } from "node:test";
import { openView, patience, startViewAndSite, stopViewAndSite, viewCookie } from "./device.mjs";

let device, site, browser, url;

before(async () => ({ device, site, browser, url } = await startViewAndSite()));

// Each test starts on a screen with no composer.
beforeEach(() => device.clearScreen());

after(() => stopViewAndSite({ device, site, browser }));

function harbourPage() {
  return site.page(device.root, "harbour.html", `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Harbour</title></head>
<body><p>The harbour at dawn. The boats come in before six.</p>
<p><img src="gull.png" alt="a gull"> <img src="boat.png" alt="a boat"></p>
<p><a href="${site.origin}/tides.html">Tides</a></p></body></html>`);
}

// Records every state the compose window goes through, in order, from now on.
async function recordComposeStates(page) {
  await page.evaluate(() => {
    const node = document.getElementById("compose");
    window.composeStates = [node.dataset.state || "none"];
    new MutationObserver(() => {
      const state = node.dataset.state || "none";
      if (window.composeStates[window.composeStates.length - 1] !== state) window.composeStates.push(state);
    }).observe(node, { attributes: true, attributeFilter: ["data-state"] });
  });
}

async function picturesLoaded(page, selector, count) {
  await page.waitForFunction(([selector, count]) => {
    const images = [...document.querySelectorAll(selector)];
    return images.length === count && images.every((image) => image.complete && image.naturalWidth > 0);
  }, [selector, count], { timeout: patience });
}

test("a share from the command line shows its sheet with its pictures in every open page, and Post closes it", async () => {
  const first = await openView(browser, url);
  const second = await openView(browser, url);
  for (const page of [first, second]) await page.evaluate(() => { window.notReloaded = true; });
  await recordComposeStates(first);

  const { file, url: pageUrl } = harbourPage();
  const shared = await device.vellora("share", "Twitter", "--wait", "--web", file, "--page-url", pageUrl);
  assert.equal(shared.status, 0, shared.stderr);

  for (const page of [first, second]) {
    await page.locator('#compose[data-kind="social"] .sheet.social').waitFor({ timeout: patience });
    await picturesLoaded(page, "#compose .sheet .picture", 2);
    assert.match(await page.locator("#compose .sheet-text").innerText(), /The harbour at dawn/);
    assert.ok((await page.locator("#compose .link").allInnerTexts()).includes(`${site.origin}/tides.html`));
    assert.match(await page.locator("#compose .count").innerText(), /^\d+ \/ 140$/);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  }
  // The pictures are the images the sheet holds, byte for byte as the screen describes them.
  const screen = await device.json("screen");
  assert.deepEqual(await first.locator("#compose .link").allInnerTexts(), screen.composer.urls);
  const digests = await first.locator("#compose .picture").evaluateAll((images) => images.map((i) => i.dataset.sha256));
  assert.deepEqual(digests, screen.composer.images.map((image) => image.sha256));

  await first.locator('#compose button[data-tap="post"]').click();
  await first.locator("#compose").waitFor({ state: "hidden", timeout: patience });
  await second.locator("#compose").waitFor({ state: "hidden", timeout: patience });
  // Open, then (when the page saw the half second in between) closing, then gone.
  const states = await first.evaluate(() => window.composeStates);
  assert.deepEqual(states.filter((s, i) => !(s === "closing" && states[i - 1] === "closing")),
    states.includes("closing") ? ["none", "open", "closing", "none"] : ["none", "open", "none"]);
  const after = await device.json("screen");
  assert.equal(after.composerState, "none");
  const posted = (await device.json("log")).messages.filter((m) => m.userInfo && m.userInfo.service === "Twitter");
  assert.equal(posted.length, 1);
  await first.close();
  await second.close();
});

test("a sent mail or message shows Closing in the half second before its window goes", async () => {
  const page = await openView(browser, url);
  const cases = [
    { service: "Mail", kind: "mail", body: "#compose .mail-body iframe" },
    { service: "Message", kind: "message", body: "#compose .bubble" },
  ];
  for (const { service, kind, body } of cases) {
    await device.clearScreen();
    const shared = await device.vellora("share", service, "--wait", "--text", "Tide tables for the week");
    assert.equal(shared.status, 0, shared.stderr);
    await page.locator(`#compose[data-kind="${kind}"] ${body.replace("#compose ", "")}`).waitFor({ timeout: patience });
    if (kind === "message") assert.equal(await page.locator(body).innerText(), "Tide tables for the week");
    await recordComposeStates(page);
    await page.locator('#compose button[data-tap="send"]').click();
    await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });
    const states = await page.evaluate(() => window.composeStates);
    assert.equal(states[0], "open", service);
    assert.equal(states[states.length - 1], "none", service);
    // Between them only "closing", drawn as such.
    assert.ok(states.slice(1, -1).every((s) => s === "closing"), service + ": " + states.join(" → "));
  }
  await page.close();
});

test("switching Twitter off in the pane takes it off the menu, through the pane", async () => {
  const page = await openView(browser, url);
  const twitter = page.locator('#menu .menu-entry[data-service="Twitter"]');
  await twitter.waitFor({ timeout: patience });
  const titles = await page.locator("#menu .menu-entry").allInnerTexts();
  assert.deepEqual(titles, ["Twitter", "Facebook", "Sina Weibo", "Tencent Weibo", "Mail", "Messages", "Notes", "Reminders"]);
  // The icons are the bundle's, at the screen's scale.
  const icons = await page.locator("#menu .menu-entry img").evaluateAll((images) => images.map((i) => new URL(i.src).pathname));
  assert.equal(icons[0], "/icons/Twitter@2x.png");
  await picturesLoaded(page, "#menu .menu-entry img", 8);

  await page.locator('#settings input[data-key="AMPluginEnabled-VLTwitter"]').click();
  await twitter.waitFor({ state: "detached", timeout: patience });
  assert.equal(await page.locator('#menu .menu-entry[data-service="Facebook"]').count(), 1);
  const pane = await device.json("settings");
  assert.equal(pane.rows.find((row) => row.key === "AMPluginEnabled-VLTwitter").value, false);
  const menu = await device.json("menu", "--text", "x");
  assert.ok(!menu.some((entry) => entry.action === "sendToTwitter:"));

  await page.locator('#settings input[data-key="AMPluginEnabled-VLTwitter"]').click();
  await twitter.waitFor({ timeout: patience });

  // A screen of scale 1 takes the plain images.
  assert.equal((await device.vellora("device", "set", "screenScale", "1.0")).status, 0);
  await page.locator('#menu .menu-entry img[src="/icons/Twitter.png"]').waitFor({ timeout: patience });
  assert.equal((await device.vellora("device", "set", "screenScale", "2.0")).status, 0);
  await page.locator('#menu .menu-entry img[src="/icons/Twitter@2x.png"]').waitFor({ timeout: patience });
  await page.close();
});

test("the menu's entry shares the app's selection, and Home, Lock and Rotate are the verbs", async () => {
  const page = await openView(browser, url);
  // The app shows the sample harbour page; its pictures come from the view's own site.
  await page.locator('#menu .menu-entry[data-service="Twitter"]').click();
  await page.locator('#compose[data-kind="social"] .sheet.social').waitFor({ timeout: patience });
  await picturesLoaded(page, "#compose .sheet .picture", 1);
  assert.match(await page.locator("#compose .sheet-text").innerText(), /The harbour at dawn/);

  const pressesBefore = (await device.json("screen")).homePresses.length;
  await page.locator("#press-home").click();
  await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });
  assert.equal((await device.json("screen")).homePresses.length, pressesBefore + 1);

  const cases = [
    { button: "#press-lock", shows: "#lockscreen", fact: ["locked", true] },
    { button: "#press-lock", hides: "#lockscreen", fact: ["locked", false] },
    { button: "#press-rotate", shows: '#phone[data-orientation="3"]', fact: ["frontAppOrientation", 3] },
    { button: "#press-rotate", shows: '#phone[data-orientation="2"]', fact: ["frontAppOrientation", 2] },
    { button: "#press-rotate", shows: '#phone[data-orientation="4"]', fact: ["frontAppOrientation", 4] },
    { button: "#press-rotate", shows: '#phone[data-orientation="1"]', fact: ["frontAppOrientation", 1] },
  ];
  for (const { button, shows, hides, fact } of cases) {
    await page.locator(button).click();
    if (shows) await page.locator(shows).waitFor({ timeout: patience });
    if (hides) await page.locator(hides).waitFor({ state: "hidden", timeout: patience });
    assert.equal((await device.json("device", "get"))[fact[0]], fact[1], button);
  }
  await page.close();
});

test("a Notes share shows the note, its markup as text", async () => {
  const page = await openView(browser, url);
  const shared = await device.vellora("share", "Notes", "--wait", "--text", "Bread & <b>milk</b>\nand eggs");
  assert.equal(shared.status, 0, shared.stderr);
  const note = page.locator("#notes .note").first();
  await note.waitFor({ timeout: patience });
  assert.match(await note.locator(".note-title").innerText(), /Bread & <b>milk<\/b>/);
  const body = page.frameLocator("#notes .note iframe").first().locator("body");
  await body.waitFor({ timeout: patience });
  assert.match(await body.innerText(), /Bread & <b>milk<\/b>\s*and eggs/);
  await page.close();
});

test("a selection holding scripts, handlers and javascript: links is shown as text and runs nothing", async () => {
  const page = await openView(browser, url);
  const dialogs = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.evaluate(() => { window.planted = "unset"; });
  const attack = "top.planted='set';alert(1)";
  const text = `<script>${attack}</script> <img src=x onerror="${attack}"> <a href="javascript:${attack}">tap</a>`;

  let shared = await device.vellora("share", "Facebook", "--wait", "--text", text, "--url", `javascript:${attack}`);
  assert.equal(shared.status, 0, shared.stderr);
  await page.locator('#compose[data-kind="social"] .sheet.social').waitFor({ timeout: patience });
  assert.equal((await page.locator("#compose .sheet-text").innerText()).split("\n")[0], text);
  assert.equal(await page.locator("#compose .sheet script, #compose .sheet a, #compose .sheet-text img").count(), 0);
  await page.locator("#compose .link").first().click();
  await page.locator('#compose button[data-tap="cancel"]').click();
  await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });

  // A web page of the same in a mail: its HTML body is drawn, in a frame that runs nothing.
  const hostile = site.page(device.root, "hostile.html", `<!DOCTYPE html><html><body><p>${text}</p>
<script>${attack}</script><img src="boat.png" onload="${attack}"><a href="javascript:${attack}">more</a></body></html>`);
  shared = await device.vellora("share", "Mail", "--wait", "--web", hostile.file, "--page-url", hostile.url);
  assert.equal(shared.status, 0, shared.stderr);
  await page.locator('#compose[data-kind="mail"] .mail-body iframe').waitFor({ timeout: patience });
  const mailBody = page.frameLocator("#compose .mail-body iframe").locator("body");
  await mailBody.waitFor({ timeout: patience });
  assert.match(await mailBody.innerText(), /javascript:top\.planted=/);
  const scriptLinks = page.frameLocator("#compose .mail-body iframe").locator('a[href^="javascript:"]');
  if (await scriptLinks.count()) await scriptLinks.first().click();
  await page.locator('#compose button[data-tap="cancel"]').click();
  await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });

  shared = await device.vellora("share", "Notes", "--wait", "--text", text);
  assert.equal(shared.status, 0, shared.stderr);
  await page.locator("#notes .note-title", { hasText: "<script>" }).first().waitFor({ timeout: patience });
  // Long enough for anything planted to have run.
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.planted), "unset");
  assert.deepEqual(dialogs, []);
  await page.close();
});

function request(port, { method = "GET", path = "/api/state", headers = {}, host = "127.0.0.1" } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request({ host, port, method, path, headers, setHost: !("Host" in headers) }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    outgoing.setTimeout(patience, () => outgoing.destroy(new Error("no answer")));
    outgoing.on("error", reject);
    outgoing.end(method === "POST" ? "" : undefined);
  });
}

test("the printed address's key buys the page a strict cookie and leaves the address bar", async () => {
  const page = await openView(browser, url);
  assert.equal(page.url(), `${device.origin}/`);
  const [cookie] = (await page.context().cookies()).filter((c) => c.name.startsWith("vellora-view-"));
  assert.ok(cookie, "the view's cookie");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Strict");
  assert.equal(cookie.path, "/");
  // Neither the page's scripts nor its address see the key again.
  const key = new URL(url).searchParams.get("key");
  assert.equal(await page.evaluate(() => document.cookie), "");
  assert.ok(!(await page.content()).includes(key));
  // A page opened without the key is refused, whatever else it carries.
  const stranger = await browser.newPage();
  const refused = await stranger.goto(`${device.origin}/`);
  assert.equal(refused.status(), 403);
  await stranger.close();
  await page.close();
});

test("a request under a foreign Host or Origin, without the cookie, or an action without the token, is refused", async () => {
  const port = Number(new URL(url).port);
  const own = `127.0.0.1:${port}`;
  const page = await openView(browser, url);
  const token = await page.locator('meta[name="vellora-token"]').getAttribute("content");
  const Cookie = await viewCookie(page);
  await page.close();

  const cases = [
    { name: "own page", options: { headers: { Cookie } }, status: 200 },
    { name: "without the cookie", options: {}, status: 403 },
    { name: "events without the cookie", options: { path: "/api/events" }, status: 403 },
    { name: "foreign Host (DNS rebinding)", options: { headers: { Cookie, Host: `attacker.example:${port}` } }, status: 403 },
    { name: "localhost is another name", options: { headers: { Cookie, Host: `localhost:${port}` } }, status: 403 },
    { name: "foreign Origin", options: { headers: { Cookie, Origin: "http://attacker.example" } }, status: 403 },
    { name: "action without token", options: { method: "POST", path: "/api/home", headers: { Cookie, Origin: `http://${own}` } }, status: 403 },
    { name: "action with a wrong token", options: { method: "POST", path: "/api/home",
        headers: { Cookie, Origin: `http://${own}`, "X-Vellora-Token": "0".repeat(64) } }, status: 403 },
    { name: "action without Origin", options: { method: "POST", path: "/api/home", headers: { Cookie, "X-Vellora-Token": token } }, status: 403 },
    { name: "action from another page", options: { method: "POST", path: "/api/home",
        headers: { Cookie, Origin: site.origin, "X-Vellora-Token": token } }, status: 403 },
    { name: "action without the cookie", options: { method: "POST", path: "/api/home",
        headers: { Origin: `http://${own}`, "X-Vellora-Token": token } }, status: 403 },
    { name: "action of the page", options: { method: "POST", path: "/api/home",
        headers: { Cookie, Origin: `http://${own}`, "X-Vellora-Token": token } }, status: 200 },
  ];
  for (const { name, options, status } of cases)
    assert.equal(await request(port, options), status, name);

  // Bound to 127.0.0.1 alone: another loopback address finds nothing there.
  const elsewhere = await new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.2", port }, () => { socket.destroy(); resolve("connected"); });
    socket.on("error", (error) => resolve(error.code));
  });
  assert.equal(elsewhere, "ECONNREFUSED");
  const refused = await device.vellora("view", "--host", "0.0.0.0");
  assert.equal(refused.status, 2);
  assert.match(refused.stderr, /127\.0\.0\.1 only/);
  // Nor does a second view share its port.
  const taken = await device.vellora("view", "--port", String(port));
  assert.equal(taken.status, 1);
  assert.match(taken.stderr, /cannot listen on 127\.0\.0\.1:/);
});

test("a stopped device stays stopped while the view watches, and shows again once started", async () => {
  const page = await openView(browser, url);
  await device.stopSeenBy(page);
  const stopped = page.locator("#errors", { hasText: "springboard is not running" });
  // From then on its readings (and their follow-ups, which come within a second) leave
  // the device stopped.
  await page.waitForTimeout(1000);
  assert.equal((await device.json("device", "status")).springboard.running, false);
  assert.equal(await stopped.count(), 1);

  assert.equal((await device.vellora("device", "start")).status, 0);
  await page.locator("#errors").waitFor({ state: "hidden", timeout: patience });
  const shared = await device.vellora("share", "Reminders", "--wait", "--text", "Back on");
  assert.equal(shared.status, 0, shared.stderr);
  await page.locator("#reminders .reminder-title", { hasText: "Back on" }).waitFor({ timeout: patience });
  await page.close();
});
