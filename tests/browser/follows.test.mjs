// An open page of `vellora view` follows what happens around it: the view started again
// (the page says so, and how to open the new one), the device reset, its root removed and
// made again (the page shows what is there now, and goes on following).

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { Device, launchBrowser, openView, patience } from "./device.mjs";

let device, browser;

before(async () => {
  device = new Device();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (device) await device.close();
});

async function shared(...words) {
  const answer = await device.vellora("share", ...words);
  assert.equal(answer.status, 0, answer.stderr);
}

// Starts the view again on `port`, which the one before it held until a moment ago.
async function restartViewOn(port) {
  await device.stopView();
  for (const deadline = Date.now() + patience; ;) {
    try {
      return await device.startView(port);
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

test("a page of a view that was started again says so at its next press, and how to open the new one", async () => {
  const url = await device.startView();
  const page = await openView(browser, url);
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  await page.locator("#press-home").waitFor({ timeout: patience });

  const again = await restartViewOn(Number(new URL(url).port));
  assert.notEqual(again, url);
  const cases = ["#press-home", "#press-rotate", "#menu .menu-entry"];
  for (const button of cases) {
    if (await page.locator("#restarted").isVisible()) {
      // Told once already (by the events, or by the press before): the press tells again.
      await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
    }
    await page.locator(button).first().click();
    await page.waitForFunction(() => document.getElementById("toast").textContent !== "", null, { timeout: patience });
    const told = await page.locator("#toast").innerText();
    assert.match(told, /the view restarted: open the new address that `vellora view` printed/, button);
    assert.doesNotMatch(told, /JSON|Unexpected token/, button);
  }
  await page.locator("#restarted", { hasText: "The view restarted." }).waitFor({ timeout: patience });
  assert.match(await page.locator("#live").innerText(), /restarted/);
  assert.deepEqual(failures, []);

  // The new address opens the new view.
  const fresh = await openView(browser, again);
  assert.equal(await fresh.locator("#restarted").isVisible(), false);
  await fresh.close();
  await page.close();
});

test("after a reset, and after the root is removed and made again, the page shows what is there now and follows on", async () => {
  await device.stopView();
  const url = await device.startView();
  const page = await openView(browser, url);

  const cases = [
    { name: "device reset", undo: () => device.vellora("device", "reset") },
    { name: "root removed", undo: () => device.stopSeenBy(page).then(() => fs.rmSync(device.root, { recursive: true, force: true })) },
  ];
  for (const { name, undo } of cases) {
    await shared("Notes", "--wait", "--text", `A note before the ${name}`);
    await shared("Twitter", "--wait", "--text", `A post before the ${name}`);
    await page.locator("#notes .note-title", { hasText: `before the ${name}` }).waitFor({ timeout: patience });
    await page.locator('#compose[data-kind="social"]').waitFor({ timeout: patience });

    const undone = await undo();
    if (undone && typeof undone.status === "number") assert.equal(undone.status, 0, name + ": " + undone.stderr);
    // Gone from the page, and from a page loaded afresh.
    for (const shown of [page, await openView(browser, url)]) {
      await shown.locator("#compose").waitFor({ state: "hidden", timeout: patience });
      await shown.locator("#notes .note-title", { hasText: `before the ${name}` }).waitFor({ state: "detached", timeout: patience });
      if (shown !== page) await shown.close();
    }

    // The device made again is followed as before: a share, and a tap from the command line.
    await shared("Notes", "--wait", "--text", `A note after the ${name}`);
    await page.locator("#notes .note-title", { hasText: `after the ${name}` }).waitFor({ timeout: patience });
    await shared("Facebook", "--wait", "--text", `A post after the ${name}`);
    await page.locator('#compose[data-kind="social"] .sheet-text', { hasText: `after the ${name}` }).waitFor({ timeout: patience });
    assert.equal((await device.vellora("tap", "cancel")).status, 0, name);
    await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });
    await device.clearScreen();
  }
  await page.close();
});
