// What the browser tests and the view's benchmark share: a device root of their own, the
// `vellora` command on it, a running `vellora view`, a small web site on loopback whose
// page shows two real PNG pictures, and Debian's chromium driven by playwright-core.

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../..");
export const buildDir = process.env.VELLORA_BUILD_DIR || path.join(sourceDir, "build-release");
export const vellora = path.join(buildDir, "bin", "vellora");
const run = promisify(execFile);

// A watchdog, not a bound: what the tests wait for comes in milliseconds alone, in seconds
// on a busy machine.
export const patience = 30000;

export class Device {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "vellora-browser-"));
    this.view = null;
  }

  // `vellora --root ROOT ARGS…`; answers its exit status and outputs.
  async vellora(...args) {
    try {
      const { stdout, stderr } = await run(vellora, ["--root", this.root, ...args], { maxBuffer: 64 << 20 });
      return { status: 0, stdout, stderr };
    } catch (error) {
      return { status: error.code, stdout: error.stdout || "", stderr: error.stderr || "" };
    }
  }

  async json(...args) {
    const answer = await this.vellora("--json", ...args);
    if (answer.status !== 0) throw new Error(`vellora ${args.join(" ")}: ${answer.stderr}`);
    return JSON.parse(answer.stdout);
  }

  // Cancels a composer left open and waits until its window is gone.
  async clearScreen() {
    const deadline = Date.now() + patience;
    for (let screen = await this.json("screen"); screen.composerState !== "none"; screen = await this.json("screen")) {
      if (screen.composer) await this.vellora("tap", "cancel");
      if (Date.now() > deadline) throw new Error("the composer's window does not go");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // Starts `vellora view` on `port` (0: a free one); answers the address it printed, with
  // its key.
  async startView(port = 0) {
    this.view = spawn(vellora, ["--root", this.root, "--json", "view", "--port", String(port)], { stdio: ["ignore", "pipe", "inherit"] });
    const line = await new Promise((resolve, reject) => {
      let text = "";
      this.view.stdout.on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")));
      });
      this.view.on("exit", (code) => reject(new Error("vellora view ended with " + code)));
    });
    this.url = JSON.parse(line).url;
    this.origin = new URL(this.url).origin;
    return this.url;
  }

  // Stops the device and waits until `page` shows it stopped. A reading of the view under
  // way as the device stops may still start it once (every verb starts a stopped device):
  // the stop is repeated until the view has seen it; from then on its readings leave the
  // device stopped.
  async stopSeenBy(page) {
    const stopped = page.locator("#errors", { hasText: "springboard is not running" });
    for (const deadline = Date.now() + patience; ;) {
      const answer = await this.vellora("device", "stop");
      if (answer.status !== 0) throw new Error("vellora device stop: " + answer.stderr);
      try {
        return await stopped.waitFor({ timeout: 2000 });
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
    }
  }

  // Stops `vellora view` (Ctrl-C, as the person would) and waits until it has ended.
  async stopView() {
    if (this.view && this.view.exitCode === null && this.view.signalCode === null) {
      const ended = new Promise((resolve) => this.view.on("exit", resolve));
      this.view.kill("SIGINT");
      await ended;
    }
  }

  async close() {
    await this.stopView();
    await this.vellora("device", "stop");
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A web site on 127.0.0.1: /page.html shows `images` (bundle icons, real PNGs) and the links.
export class Site {
  constructor(body) {
    this.files = new Map();
    this.body = body;
  }

  async start() {
    this.server = http.createServer((request, response) => {
      const file = this.files.get(new URL(request.url, "http://x").pathname);
      if (!file) {
        response.writeHead(404);
        return response.end();
      }
      response.writeHead(200, { "Content-Type": file.type });
      response.end(file.body);
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  // Writes the page to `folder` (the app's web view loads it from there) and serves it.
  page(folder, name, html) {
    const file = path.join(folder, name);
    fs.writeFileSync(file, html);
    this.files.set("/" + name, { type: "text/html; charset=utf-8", body: html });
    return { file, url: `${this.origin}/${name}` };
  }

  picture(name, bundleImage) {
    const body = fs.readFileSync(path.join(sourceDir, "resources", "Vellora.bundle", bundleImage));
    this.files.set("/" + name, { type: "image/png", body });
    return body;
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// What a test file of the view starts from: a device with its view running, a site that
// serves two real pictures (gull.png, boat.png) and the browser.
// What fails to start is ended again.
export async function startViewAndSite() {
  const started = { device: new Device() };
  try {
    started.site = await new Site().start();
    started.site.picture("gull.png", "Twitter@2x.png");
    started.site.picture("boat.png", "Mail@2x.png");
    started.url = await started.device.startView();
    started.browser = await launchBrowser();
    return started;
  } catch (error) {
    await stopViewAndSite(started);
    throw error;
  }
}

export async function stopViewAndSite({ device, site, browser }) {
  if (browser) await browser.close();
  if (site) await site.close();
  if (device) await device.close();
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELLORA_CHROMIUM || "/usr/bin/chromium",
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
}

// Opens the view's printed address in a new page (a browser context of its own, as a
// person's new browser would be) and waits until its events are flowing.
export async function openView(browser, url, viewport = { width: 1360, height: 940 }) {
  const page = await browser.newPage({ viewport });
  await page.goto(url);
  await page.locator("#live.on").waitFor({ timeout: patience });
  return page;
}

// The view's cookie of a page that opened it, as a Cookie header carries it.
export async function viewCookie(page) {
  const [cookie] = (await page.context().cookies()).filter((c) => c.name.startsWith("vellora-view-"));
  return cookie ? `${cookie.name}=${cookie.value}` : "";
}
