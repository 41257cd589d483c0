// The browser view's figures: from a share's end to its picture in the page, the page's
// weight, the view process's memory. Each is printed beside its anchor measured in the
// same run:
//   latency  the page's picture against `vellora screen` polled in a loop from the share's
//            end until it shows the sheet (what a terminal sees at best); goal: < 200 ms
//   weight   the page with its scripts, style and menu icons against the state document
//            it draws
//   memory   the view's resident memory against springboard's
//
//   node bench/view_bench.mjs [ROUNDS, at most 16]   (VELLORA_BUILD_DIR, default build-release)

import { execFile } from "node:child_process";
import fs from "node:fs";
import { promisify } from "node:util";
import { Device, Site, launchBrowser, openView, patience, vellora } from "../tests/browser/device.mjs";

const rounds = Math.min(Number(process.argv[2] || 10), 16);
const run = promisify(execFile);

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const device = new Device();
const site = await new Site().start();
// A picture new to the browser each round (pictures are cached by digest).
const bundleImages = fs.readdirSync(new URL("../resources/Vellora.bundle/", import.meta.url)).filter((n) => n.endsWith(".png"));
let browser;
try {
  const url = await device.startView();
  browser = await launchBrowser();
  const page = await openView(browser, url);
  const weight = { bytes: 0 };
  page.on("response", async (response) => {
    try { weight.bytes += (await response.body()).length; } catch { /* events stream */ }
  });
  await page.reload();
  await page.locator("#live.on").waitFor({ timeout: patience });
  await page.locator("#menu .menu-entry img").last().waitFor({ timeout: patience });
  const state = await page.evaluate(() => fetch("/api/state").then((r) => r.text()));

  const pageLatencies = [];
  const screenLatencies = [];
  for (let round = 0; round < rounds; round++) {
    // A page of its own each round, so that each picture is new to the browser.
    site.picture(`picture${round}.png`, bundleImages[round % bundleImages.length]);
    const html = `<!DOCTYPE html><html><body><p>Round ${round} at the harbour.</p><img src="picture${round}.png"></body></html>`;
    const { file, url: pageUrl } = site.page(device.root, `round${round}.html`, html);

    // The page notes when a picture of the sheet has loaded.
    await page.evaluate(() => {
      window.pictureAt = null;
      const watch = () => {
        const image = document.querySelector("#compose .picture");
        if (image && image.complete && image.naturalWidth > 0) window.pictureAt = Date.now();
        else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
    await run(vellora, ["--root", device.root, "share", "Twitter", "--web", file, "--page-url", pageUrl]);
    const ended = Date.now();
    for (;;) {
      const { stdout } = await run(vellora, ["--root", device.root, "--json", "screen"]);
      const screen = JSON.parse(stdout);
      if (screen.composer && screen.composer.images && screen.composer.images.length) break;
      if (Date.now() - ended > patience) throw new Error("no sheet on the screen");
    }
    screenLatencies.push(Date.now() - ended);
    await page.waitForFunction(() => window.pictureAt !== null, null, { timeout: patience });
    pageLatencies.push((await page.evaluate(() => window.pictureAt)) - ended);
    await device.vellora("tap", "cancel");
    await device.clearScreen();
    await page.locator("#compose").waitFor({ state: "hidden", timeout: patience });
  }

  const viewKiB = residentKiB(device.view.pid);
  const status = await device.json("device", "status");
  const springboardPid = status.pid || (status.springboard && status.springboard.pid);
  const springboardKiB = springboardPid ? residentKiB(springboardPid) : NaN;

  const latency = median(pageLatencies);
  const anchor = median(screenLatencies);
  console.log(`share end → picture in the page: median ${latency} ms over ${rounds} rounds` +
              ` (min ${Math.min(...pageLatencies)}, max ${Math.max(...pageLatencies)}); goal < 200 ms: ${latency < 200 ? "met" : "missed"}`);
  console.log(`  anchor, \`vellora screen\` polled from the share's end: median ${anchor} ms; ratio ${(latency / anchor).toFixed(2)}`);
  console.log(`page weight: ${(weight.bytes / 1024).toFixed(1)} KiB (page, scripts, style, icons, state)`);
  console.log(`  anchor, the state document: ${(state.length / 1024).toFixed(1)} KiB; ratio ${(weight.bytes / state.length).toFixed(2)}`);
  console.log(`view process memory: ${(viewKiB / 1024).toFixed(1)} MiB resident`);
  console.log(`  anchor, springboard: ${(springboardKiB / 1024).toFixed(1)} MiB; ratio ${(viewKiB / springboardKiB).toFixed(2)}`);
} finally {
  if (browser) await browser.close();
  await site.close();
  await device.close();
}
