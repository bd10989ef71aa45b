// The configuration page in headless Chromium against the real agent (started by
// run_page.py with CUPS queues that deliver to printer emulators). Only loopback traffic
// is allowed: every other request of the browser is aborted and fails the run.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through run_page.py)`);
  return v;
};
const require = createRequire(path.join(env("QUELTA_NODE_MODULES"), "noop.js"));
const { chromium } = require("playwright-core");

const AGENT = "http://127.0.0.1:9020";
const PAGE_URL = "http://localhost:9020/";
const AGENT_DIR = env("QUELTA_AGENT_DIR");
const QUEUES = JSON.parse(env("QUELTA_QUEUES")); // role -> {name, jobs_dir}
const IMAGE_BASE = env("QUELTA_IMAGE_BASE"); // loopback server holding the sample images
const ARTIFACTS = env("QUELTA_ARTIFACTS");
// A network printer reached directly, "127.0.0.1:PORT": an emulator whose paper has run out.
const NETWORK_PRINTER = env("QUELTA_NETWORK_PRINTER");
const HOSTILE = QUEUES.hostile.name;

let context;
const external = [];
const dialogs = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(os.tmpdir(), "quelta-chromium-")), {
    executablePath: process.env.QUELTA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    viewport: { width: 960, height: 720 },
    acceptDownloads: true,
  });
  await api("POST", "/config", INITIAL);
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === "localhost" || host === "127.0.0.1") return route.fallback();
    external.push(route.request().url());
    return route.abort();
  });
});

after(async () => {
  await context?.close();
  assert.deepEqual(external, [], "the page reached beyond the loopback interface");
  assert.deepEqual(dialogs, [], "the page opened a browser dialog");
});

// --- helpers -------------------------------------------------------------------------

async function openPage({ clock = false, width = 960, height = 720, routes } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  const requests = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.port === "9020") requests.push({ method: r.method(), path: u.pathname, body: r.postData() });
  });
  if (clock) await page.clock.install();
  if (routes) await routes(page);
  await page.goto(PAGE_URL);
  await loaded(page);
  // From here on the page's timers move only when a test moves its clock.
  if (clock) await page.clock.pauseAt(Date.now() + 60_000);
  return { page, requests };
}

// The first load has drawn the cards (or said why it could not).
async function loaded(page) {
  for (let i = 0; i < 400; i++) {
    if ((await page.locator("#version").textContent()) !== "?" || (await page.locator("#msg").textContent()) !== "" ||
        (await page.locator("#printer-payment option").count()) > 1) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the page did not load");
}

// Polls (from here, so also under the page's fake clock) until the element's text starts
// with `prefix` and goes on after it.
async function waitPrefix(page, selector, prefix) {
  let text = "";
  for (let i = 0; i < 400; i++) {
    text = await page.locator(selector).textContent();
    if (text.startsWith(prefix) && text.length > prefix.length) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${selector} shows ${JSON.stringify(text)}, wanted ${JSON.stringify(prefix)}...`);
}

const api = async (method, p, body) => {
  const res = await fetch(AGENT + p, {
    method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
};
// A call that carries an Origin header, as a page of that site would make it.
const callWithOrigin = (origin, p = "/health") => new Promise((resolve, reject) => {
  const req = http.request(AGENT + p, { headers: { Origin: origin } }, (res) => {
    res.resume();
    res.on("end", () => resolve(res.statusCode));
  });
  req.on("error", reject);
  req.end();
});
const configFile = () => JSON.parse(fs.readFileSync(path.join(AGENT_DIR, "config.json"), "utf8"));
const jobFiles = (role) => fs.readdirSync(QUEUES[role].jobs_dir).filter((f) => /^job-\d+\.bin$/.test(f)).sort();
async function waitJobs(role, count) {
  for (let i = 0; i < 300; i++) {
    const files = jobFiles(role);
    if (files.length >= count) return files.map((f) => fs.readFileSync(path.join(QUEUES[role].jobs_dir, f)));
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${QUEUES[role].name} received ${jobFiles(role).length} jobs, wanted ${count}`);
}
async function waitUntil(cond, what = "condition") {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}
async function idleLog(page) {
  for (let i = 0; i < 200; i++) {
    if (!(await page.evaluate(() => state.logLoading))) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the log load did not finish");
}
// The requests of the page's actions, without its periodic reading of the printers' states
// (every 5 s and after each save).
const pageCalls = (requests) => requests.filter((r) => r.path !== "/printers/status");
const msg = (page) => page.locator("#msg");
const badge = (page, slot) => page.locator(`[data-status="${slot}"]`);
const badgeText = (page, slot) => badge(page, slot).locator(".pstatus-text").textContent();
const STATE_TEXT = {
  ready: "sẵn sàng", busy: "đang in", paused: "tạm dừng", offline: "mất kết nối", error: "lỗi",
  missing: "không tìm thấy", unconfigured: "chưa chọn",
};
const hdr = (page) => page.locator("#hdr-msg");
const cardButton = (page, slot) => page.locator(`[data-slot="${slot}"] button[data-test]`);
const pressedText = (page, id) => page.locator(`#${id} button[aria-pressed="true"]`).textContent();
const json = (obj) => ({ status: 200, contentType: "application/json", body: JSON.stringify(obj) });
// A loopback port nothing listens on (taken and let go), for network printers that must
// refuse connections.
const closedPort = () => new Promise((resolve, reject) => {
  const srv = net.createServer();
  srv.on("error", reject);
  srv.listen(0, "127.0.0.1", () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
});
const PRINTER_SELECTS = ["drawer-printer", "printer-payment", "printer-kitchen", "printer-complete", "printer-label"];
const NETWORK_ENTRY = "Máy in mạng…";
const PREVIEW_ENTRY = "Xem trước (không in)";
const netResult = (page) => page.locator("#net-result");
// Picks "Máy in mạng…" in a printer list; its form opens under the list.
async function openNetwork(page, select) {
  await page.selectOption(`#${select}`, { label: NETWORK_ENTRY });
  await page.locator("#netform").waitFor();
}

// A route that holds its requests until release() so a test can look at the page while
// the request runs.
function holdRoute() {
  const held = [];
  let waiting = null;
  return {
    handler: (route) => { held.push(route); if (waiting) waiting(); },
    async arrived() { while (!held.length) await new Promise((r) => { waiting = r; }); return held[0].request(); },
    release: async (fn) => { for (const r of held.splice(0)) await fn(r); },
  };
}

const INITIAL = {
  printers: {
    payment: { printer_name: QUEUES.receipt.name, reverse: true, paper_size: "K58" },
    kitchen: { printer_name: "Removed Printer" },
    label: { printer_name: QUEUES.labels.name },
  },
  auto_update: false,
  beep: true,
  cash_drawer: { printer_name: "", pin: 3 },
};

// --- the tests -------------------------------------------------------------------------

describe("configuration page", { concurrency: false }, () => {
  it("is served at / only, byte for byte, never cached", async () => {
    const file = fs.readFileSync(new URL("../../assets/config.html", import.meta.url));
    for (let i = 0; i < 2; i++) {
      const res = await fetch(AGENT + "/");
      assert.equal(res.status, 200);
      assert.equal(res.headers.get("cache-control"), "no-cache, no-store, must-revalidate");
      assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8");
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(file));
    }
    assert.equal((await fetch(AGENT + "/index.html")).status, 404);
  });

  it("loads the queues, the stored choices and the version", async () => {
    const { page } = await openPage();
    const listed = (await api("GET", "/printers")).data;
    assert.ok(listed.includes(HOSTILE) && listed.includes(QUEUES.receipt.name), `queues: ${listed}`);
    for (const id of ["printer-payment", "printer-kitchen", "printer-complete", "printer-label", "drawer-printer"]) {
      const texts = await page.locator(`#${id} option`).allTextContents();
      assert.deepEqual(texts, ["— Chưa chọn —", ...listed, PREVIEW_ENTRY, "Máy in mạng…"], id);
      assert.equal(await page.locator(`#${id} option`).first().getAttribute("value"), "");
    }
    assert.equal(await page.locator("#printer-payment").inputValue(), QUEUES.receipt.name);
    assert.equal(await page.locator("#printer-label").inputValue(), QUEUES.labels.name);
    // the stored printer is no longer installed
    assert.equal(await page.locator("#printer-kitchen").inputValue(), "");
    assert.equal(await pressedText(page, "paper-payment"), "K58");
    assert.equal(await pressedText(page, "paper-kitchen"), "K80");
    assert.equal(await pressedText(page, "paper-label"), "50x30");
    assert.deepEqual(await page.locator("#paper-label button").allTextContents(), ["50x30", "60x40"]);
    assert.equal(await pressedText(page, "drawer-pin"), "Chân 2"); // stored pin 3
    assert.equal(await page.locator("#beep").isChecked(), true);
    assert.equal(await page.locator("#auto-update").isChecked(), false);
    assert.equal(await page.locator("#reverse-label").isChecked(), false);
    assert.equal(await page.locator("#version").textContent(), (await api("GET", "/version")).build);
    assert.deepEqual(await page.locator(".card h2").allTextContents(),
      ["Két tiền", "Phiếu tạm tính", "Phiếu đơn hàng", "Phiếu thanh toán", "Nhãn tem", "Cập nhật",
        "Trang web được phép gọi agent"]);
    // the queue named like markup is text, not markup
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    await page.close();
  });

  it("lists the updates card's check box, version line and button in that order", async () => {
    const { page } = await openPage();
    const card = page.locator(".card", { has: page.locator("#update-title") });
    const parts = [card.locator("#auto-update"), card.locator(".version"), card.locator("#btn-update")];
    const order = await card.evaluate((c) =>
      [...c.querySelectorAll("#auto-update, .version, #btn-update")].map((e) => e.id || e.className));
    assert.deepEqual(order, ["auto-update", "version", "btn-update"]);
    // and so they stand on the screen, each below the one before
    const boxes = [];
    for (const part of parts) boxes.push(await part.boundingBox());
    for (let i = 1; i < boxes.length; i++) {
      assert.ok(boxes[i].y >= boxes[i - 1].y + boxes[i - 1].height, `part ${i}: ${JSON.stringify(boxes)}`);
    }
    await page.close();
  });

  it("shows names and the version with quotes and markup as text", async () => {
    const names = [`"Bếp" <img src=x onerror="window.pwned=2">`, `O'Neil & <b>Co</b>`, `<script>window.pwned=3</script>`];
    const version = `2.2.6"><script>window.pwned=4</script>'&amp;`;
    const { page, requests } = await openPage({
      routes: async (p) => {
        await p.route("**/printers", (r) => r.fulfill(json({ success: true, data: names })));
        await p.route("**/version", (r) => r.fulfill(json({ success: true, version: 2, build: version })));
        // no "auto_update" and no "beep": updates count as on, the beep as off
        await p.route("**/config", (r) => r.request().method() === "GET"
          ? r.fulfill(json({ success: true, data: { printers: { kitchen: { printer_name: names[0] } } } }))
          : r.fulfill(json({ success: true, data: { printers: {} } })));
      },
    });
    assert.deepEqual(await page.locator("#printer-kitchen option").allTextContents(), ["— Chưa chọn —", ...names, PREVIEW_ENTRY, "Máy in mạng…"]);
    assert.equal(await page.locator("#printer-kitchen").inputValue(), names[0]);
    assert.equal(await page.locator("#version").textContent(), version);
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator("#auto-update").isChecked(), true);
    assert.equal(await page.locator("#beep").isChecked(), false);
    // the values go back unchanged
    await page.selectOption("#printer-label", names[1]);
    await page.selectOption("#drawer-printer", names[2]);
    await page.click("#btn-save");
    await assert.doesNotReject(msg(page).getByText("Đã lưu.").waitFor());
    const body = JSON.parse(requests.find((r) => r.method === "POST" && r.path === "/config").body);
    assert.equal(body.printers.kitchen.printer_name, names[0]);
    assert.equal(body.printers.label.printer_name, names[1]);
    assert.equal(body.cash_drawer.printer_name, names[2]);
    assert.equal(body.auto_update, true);
    await page.close();
  });

  it("first save sends every slot and clears what the page does not offer", async () => {
    await api("POST", "/config", INITIAL);
    const { page, requests } = await openPage();
    await page.click("#btn-save");
    await msg(page).getByText("Đã lưu.").waitFor();
    const sent = requests.filter((r) => r.method === "POST" && r.path === "/config");
    assert.equal(sent.length, 1);
    assert.equal(JSON.stringify(JSON.parse(sent[0].body)), JSON.stringify({
      printers: {
        payment: { printer_name: QUEUES.receipt.name, paper_size: "K58" },
        kitchen: { printer_name: "", paper_size: "K80" },
        complete: { printer_name: "", paper_size: "K80" },
        label: { printer_name: QUEUES.labels.name, paper_size: "50x30", reverse: false },
      },
      auto_update: false,
      beep: true,
      cash_drawer: { printer_name: "", pin: 2 },
      print_confirm_seconds: 20, // the default; config.json leaves it out
    }));
    assert.deepEqual(configFile(), {
      printers: {
        complete: { printer_name: "", paper_size: "K80" },
        kitchen: { printer_name: "", paper_size: "K80" },
        label: { printer_name: QUEUES.labels.name, paper_size: "50x30" },
        payment: { printer_name: QUEUES.receipt.name, paper_size: "K58" },
      },
      auto_update: false,
      beep: true,
      cash_drawer: { printer_name: "", pin: 2 },
    });
    assert.equal(await msg(page).evaluate((e) => getComputedStyle(e).color), "rgb(21, 115, 71)");
    await page.close();
  });

  it("saves the chosen printers, paper sizes, drawer and beep into config.json", async () => {
    const { page } = await openPage();
    await page.selectOption("#printer-payment", QUEUES.receipt.name);
    await page.click('#paper-payment button:text-is("K80")');
    await page.click('#paper-kitchen button:text-is("K76")');
    await page.selectOption("#printer-complete", HOSTILE);
    await page.click('#paper-complete button:text-is("K58")');
    await page.selectOption("#printer-label", QUEUES.labels.name);
    await page.click('#paper-label button:text-is("60x40")');
    await page.check("#reverse-label");
    await page.selectOption("#dither-label", "atkinson");
    await page.selectOption("#drawer-printer", QUEUES.drawer.name);
    await page.click('#drawer-pin button:text-is("Chân 5")');
    await page.uncheck("#beep");
    assert.equal(await page.locator('#paper-label button[aria-pressed="true"]').count(), 1);

    // busy while the request runs; the message area keeps its size
    const hold = holdRoute();
    await page.route("**/config", hold.handler);
    const barBefore = await page.locator(".savebar").boundingBox();
    await page.click("#btn-save");
    await hold.arrived();
    const save = page.locator("#btn-save");
    assert.equal(await save.getAttribute("aria-busy"), "true");
    assert.equal(await save.isDisabled(), true);
    await hold.release((r) => r.continue());
    await page.unroute("**/config", hold.handler);
    await msg(page).getByText("Đã lưu.").waitFor();
    assert.equal(await save.isDisabled(), false);
    assert.equal(await save.getAttribute("aria-busy"), null);
    const barAfter = await page.locator(".savebar").boundingBox();
    assert.equal(barAfter.height, barBefore.height);

    assert.deepEqual(configFile(), {
      printers: {
        complete: { printer_name: HOSTILE, paper_size: "K58" },
        kitchen: { printer_name: "", paper_size: "K76" },
        label: { printer_name: QUEUES.labels.name, reverse: true, paper_size: "60x40", dither: "atkinson" },
        payment: { printer_name: QUEUES.receipt.name, paper_size: "K80" },
      },
      auto_update: false,
      beep: false,
      cash_drawer: { printer_name: QUEUES.drawer.name, pin: 5 },
    });
    // a reload shows what was saved
    await page.reload();
    await loaded(page);
    assert.equal(await page.locator("#printer-complete").inputValue(), HOSTILE);
    assert.equal(await pressedText(page, "paper-label"), "60x40");
    assert.equal(await page.locator("#reverse-label").isChecked(), true);
    assert.equal(await page.locator("#dither-label").inputValue(), "atkinson");
    assert.equal(await page.locator("#dither-payment").inputValue(), "none");
    assert.equal(await pressedText(page, "drawer-pin"), "Chân 5");
    await page.close();
  });

  it("test print saves first and prints the agent's own test page for the card's paper", async () => {
    const { page, requests } = await openPage();
    const sent = [];
    page.on("request", (r) => { if (r.method() === "POST" && new URL(r.url()).pathname === "/print") sent.push(r.postDataJSON()); });
    const origin = new URL(PAGE_URL).origin; // the page asks the agent it came from
    // The rows of a GS v 0 raster stream, [bytes per row, rows] per command.
    const rasters = (job) => {
      const out = [];
      for (let i = job.indexOf(Buffer.from([0x1d, 0x76, 0x30])); i >= 0; i = job.indexOf(Buffer.from([0x1d, 0x76, 0x30]), i + 8)) {
        out.push([job.readUInt16LE(i + 4), job.readUInt16LE(i + 6)]);
      }
      return out;
    };
    const cases = [
      {
        slot: "payment", role: "receipt", paper: "K58", image: origin + "/samples/receipt.png?width=384",
        check: (job) => {
          const r = rasters(job);
          return job.subarray(0, 4).equals(Buffer.from([0x1b, 0x40, 0x1b, 0x32])) && r.length > 0 && r.every(([w]) => w === 48);
        },
      },
      {
        slot: "label", role: "labels", paper: "60x40", image: origin + "/samples/label.png?size=60x40",
        // one label page of 60 x 320 data bytes, straight after the BITMAP line
        check: (job) => {
          const at = job.indexOf(Buffer.from("BITMAP 0,0,60,320,0,"));
          return job.subarray(0, 19).equals(Buffer.from("SIZE 60 mm, 40 mm\r\n")) && at > 0 &&
            job.subarray(at + 20 + 60 * 320, at + 20 + 60 * 320 + 11).equals(Buffer.from("\r\nPRINT 1\r\n"));
        },
      },
    ];
    for (const c of cases) {
      const before = jobFiles(c.role).length;
      const mark = requests.length;
      await page.selectOption(`#printer-${c.slot}`, QUEUES[c.role].name);
      await page.click(`#paper-${c.slot} button:text-is("${c.paper}")`);
      await cardButton(page, c.slot).click();
      await msg(page).getByText("Đã gửi lệnh in thử.").waitFor();
      const jobs = await waitJobs(c.role, before + 1);
      assert.ok(c.check(jobs[before]), `${c.slot}: unexpected stream ${jobs[before].subarray(0, 48).toString("hex")}` +
        ` ... ${jobs[before].subarray(-24).toString("hex")} (${jobs[before].length} bytes)`);
      const order = pageCalls(requests.slice(mark)).map((r) => `${r.method} ${r.path}`);
      assert.deepEqual(order, ["POST /config", "POST /print"], c.slot);
      assert.deepEqual(sent.at(-1), {
        printer_type: c.slot, image_urls: [c.image], bill_migration_state: "migrated", label_migration_state: "migrated",
      });
      assert.equal(configFile().printers[c.slot].paper_size, c.paper);
    }
    await page.close();
  });

  it("test drawer sends the pulse to the drawer printer", async () => {
    const { page } = await openPage();
    const before = jobFiles("drawer").length;
    await page.click("#btn-drawer");
    await msg(page).getByText("Đã gửi lệnh mở két.").waitFor();
    const jobs = await waitJobs("drawer", before + 1);
    assert.equal(jobs[before].toString("hex"), "1b700119fa"); // pin 5
    await page.close();
  });

  it("test buttons without a printer send nothing", async () => {
    const { page, requests } = await openPage();
    await page.selectOption("#drawer-printer", "");
    const jobsBefore = Object.keys(QUEUES).map((k) => jobFiles(k).length);
    const cases = [
      { button: cardButton(page, "kitchen"), text: 'Chọn máy in cho "kitchen" trước khi in thử.' },
      { button: page.locator("#btn-drawer"), text: "Chọn máy in cho két tiền trước khi thử." },
    ];
    for (const c of cases) {
      const mark = requests.length;
      await c.button.click();
      await msg(page).getByText(c.text, { exact: true }).waitFor();
      // a request made after the click shows that none came before it
      await page.evaluate(() => fetch("/health"));
      assert.deepEqual(pageCalls(requests.slice(mark)).map((r) => r.path), ["/health"]);
      assert.equal(await msg(page).evaluate((e) => getComputedStyle(e).color), "rgb(180, 35, 24)");
    }
    assert.deepEqual(Object.keys(QUEUES).map((k) => jobFiles(k).length), jobsBefore);
    await page.close();
  });

  it("update check asks in the page and cancels", async () => {
    const check = { success: true, available: true, current: "2.2.6", latest: "2.3.0", restart_pending: false };
    const { page, requests } = await openPage({
      routes: async (p) => {
        await p.route("**/update/check", (r) => r.fulfill(json(check)));
        await p.route("**/update/apply", (r) => r.fulfill(json({ success: true, updated: true, restarted: true, latest: "2.3.0" })));
      },
    });
    const button = page.locator("#btn-update");
    await button.click();
    const overlay = page.locator("#overlay");
    await overlay.waitFor({ state: "visible" });
    assert.equal(await page.locator("#confirm-text").textContent(), "Có bản mới 2.3.0 (đang chạy 2.2.6).\nCập nhật ngay? Dịch vụ sẽ khởi động lại.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-no");
    assert.equal(await button.getAttribute("aria-busy"), "true");
    await page.click("#confirm-no");
    await msg(page).getByText("Đã huỷ cập nhật.", { exact: true }).waitFor();
    assert.equal(await overlay.isVisible(), false);
    assert.equal(requests.some((r) => r.path === "/update/apply"), false);

    // Escape also refuses; the agree button applies
    await button.click();
    await overlay.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await msg(page).getByText("Đã huỷ cập nhật.", { exact: true }).waitFor();
    await button.click();
    await page.click("#confirm-yes");
    await msg(page).getByText("Đang cập nhật 2.3.0. Dịch vụ sẽ khởi động lại — tải lại trang sau ít giây.", { exact: true }).waitFor();
    assert.equal(requests.filter((r) => r.path === "/update/apply").length, 1);
    assert.equal(dialogs.length, 0);
    await page.close();
  });

  it("update check answers without a confirmation", async () => {
    const cases = [
      { answer: { success: true, available: false, current: "2.2.6", latest: "2.2.6", restart_pending: false }, text: "Đã là bản mới nhất (2.2.6)." },
      { answer: { success: true, available: false, current: "2.2.6", restart_pending: true }, text: "Bản cập nhật đã tải xong — dịch vụ đang chờ khởi động lại." },
      { answer: { success: false, error: "fetch manifest: status 404" }, text: "Kiểm tra lỗi: fetch manifest: status 404" },
      { abort: true, prefix: "Kiểm tra lỗi: " },
    ];
    for (const c of cases) {
      const { page } = await openPage({
        routes: (p) => p.route("**/update/check", (r) => (c.abort ? r.abort() : r.fulfill(json(c.answer)))),
      });
      await page.click("#btn-update");
      if (c.text) await msg(page).getByText(c.text, { exact: true }).waitFor();
      else await waitPrefix(page, "#msg", c.prefix);
      assert.equal(await page.locator("#overlay").isVisible(), false);
      await page.close();
    }
  });

  it("restart asks first and reports in the header", async () => {
    const cases = [
      { reply: (r) => r.fulfill(json({ success: true, kind: "self-exit" })), text: "Đang khởi động lại…" },
      { reply: (r) => r.fulfill({ status: 501, contentType: "application/json", body: '{"error":"no service manager","success":false}' }), text: "Lỗi: no service manager" },
      { reply: (r) => r.abort("connectionreset"), text: "Đang khởi động lại…" },
    ];
    for (const c of cases) {
      const { page, requests } = await openPage({ clock: true, routes: (p) => p.route("**/restart", c.reply) });
      await page.click("#btn-restart");
      await page.locator("#overlay").waitFor({ state: "visible" });
      assert.equal(await page.locator("#confirm-text").textContent(), "Khởi động lại dịch vụ in? Kết nối sẽ gián đoạn vài giây.");
      await page.click("#confirm-no");
      await page.locator("#overlay").waitFor({ state: "hidden" });
      assert.equal(requests.some((r) => r.path === "/restart"), false);
      await page.click("#btn-restart");
      await page.click("#confirm-yes");
      await hdr(page).getByText(c.text, { exact: true }).waitFor();
      await page.clock.runFor(4100);
      assert.equal(await hdr(page).textContent(), "");
      await page.close();
    }
  });

  it("log tab colours the agent's log and polls every 3 s while open", async () => {
    // a printed job and a refused request near the end of the log
    const printed = await api("POST", "/print", { printer_type: "payment", image_urls: [IMAGE_BASE + "receipt-test.png"] });
    assert.equal(printed.success, true, JSON.stringify(printed));
    assert.equal((await api("POST", "/print", { image_urls: "not a list" })).success, false);
    const { page, requests } = await openPage({ clock: true });
    const box = page.locator("#log");
    assert.equal(await box.isVisible(), false);
    await page.click("#tab-log");
    assert.equal(await box.isVisible(), true);
    assert.equal(await page.locator("#cards").isVisible(), false);
    assert.equal(await page.locator("#btn-save").isVisible(), false);
    await box.getByText("=== Quelta Printer API Server Starting ===").waitFor();
    const colour = (text) => box.locator("span", { hasText: text }).last().evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour("PRINT_SUCCESS"), "rgb(86, 211, 100)");
    assert.equal(await colour("PRINT_ERROR: Invalid request"), "rgb(255, 123, 114)");
    assert.equal(await colour("PRINT_START"), "rgb(213, 221, 230)");
    const polls = () => requests.filter((r) => r.path === "/logs").length;
    // every request the page made so far has been seen once a later one is seen
    const settle = async () => {
      const n = requests.length;
      await page.evaluate(() => fetch("/health"));
      await waitUntil(() => requests.slice(n).some((r) => r.path === "/health"), "the /health request");
    };
    await settle();
    assert.equal(polls(), 1);
    await page.clock.runFor(2900);
    await settle();
    assert.equal(polls(), 1);
    await page.clock.runFor(100);
    await waitUntil(() => polls() === 2, "the second poll");
    await idleLog(page); // a poll that is still running makes the next one skip
    await page.clock.runFor(3000);
    await waitUntil(() => polls() === 3, "the third poll");
    await page.click("#tab-printers");
    await page.clock.runFor(9000);
    await settle();
    assert.equal(polls(), 3);
    await page.close();
  });

  it("log lines take the colour of the first rule that matches, and the view follows the end", async () => {
    let served = 0;
    const lines = [
      "INFO: plain", "ERROR: red", "FATAL: red", "PRINT_SUCCESS: green", "HEALTH: Health check ok",
      "WARN: orange", "PRINT_SUCCESS but ERROR too", "PRINT_SUCCESS then WARN", "error in lower case", "warn lower",
    ];
    const { page } = await openPage({
      clock: true,
      routes: (p) => p.route("**/logs", (r) => {
        served++;
        if (served === 4) return r.abort();
        const filler = Array.from({ length: 60 + served * 20 }, (_, i) => `INFO: line ${i}`);
        return r.fulfill(json({ success: true, data: [...lines, ...filler] }));
      }),
    });
    const box = page.locator("#log");
    assert.equal(await box.textContent(), "Đang tải log…");
    await page.click("#tab-log");
    await box.getByText("INFO: line 79").waitFor();
    const colours = await box.locator("span").evaluateAll((spans) => spans.slice(0, 10).map((s) => getComputedStyle(s).color));
    const R = "rgb(255, 123, 114)", G = "rgb(86, 211, 100)", O = "rgb(240, 163, 58)", P = "rgb(213, 221, 230)";
    assert.deepEqual(colours, [P, R, R, G, G, O, R, G, P, P]);
    const bottomGap = () => box.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    // the empty box counts as scrolled to its end: the first load shows the end
    assert.ok((await box.evaluate((e) => e.scrollHeight - e.clientHeight)) > 40, "the lines overflow the box");
    assert.ok((await bottomGap()) <= 1);
    // at the end: the view follows the new lines
    await idleLog(page);
    await page.clock.runFor(3000);
    await box.getByText("INFO: line 99").waitFor();
    assert.ok((await bottomGap()) <= 1);
    // scrolled up: the view stays where it is
    await box.evaluate((e) => { e.scrollTop = 0; });
    await idleLog(page);
    await page.clock.runFor(3000);
    await box.getByText("INFO: line 119").waitFor();
    assert.equal(await box.evaluate((e) => e.scrollTop), 0);
    // a failed load says so in the box
    await idleLog(page);
    await page.clock.runFor(3000);
    await waitPrefix(page, "#log", "Không đọc được log: ");
    await page.close();
  });

  it("downloads the log as QueltaPrinter.log", async () => {
    const { page } = await openPage();
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-log")]);
    assert.equal(download.suggestedFilename(), "QueltaPrinter.log");
    const text = fs.readFileSync(await download.path(), "utf8");
    const lines = text.split("\n");
    assert.ok(lines.some((l) => l.includes("=== Quelta Printer API Server Starting ===")));
    assert.ok(!text.endsWith("\n"));
    await page.close();

    const failing = await openPage({ routes: (p) => p.route("**/logs", (r) => r.abort()) });
    await failing.page.click("#btn-log");
    await waitPrefix(failing.page, "#hdr-msg", "Tải log lỗi: ");
    await failing.page.close();
  });

  it("refresh drops unsaved changes; a failed load keeps the page usable", async () => {
    const { page } = await openPage({ clock: true });
    const stored = await page.locator("#printer-payment").inputValue();
    await page.selectOption("#printer-payment", "");
    await page.click("#btn-refresh");
    await hdr(page).getByText("Đã làm mới.", { exact: true }).waitFor();
    assert.equal(await page.locator("#printer-payment").inputValue(), stored);
    await page.clock.runFor(4100);
    assert.equal(await hdr(page).textContent(), "");
    await page.close();

    const down = await openPage({
      routes: async (p) => {
        await p.route("**/printers", (r) => r.abort());
      },
    });
    await waitPrefix(down.page, "#msg", "Không kết nối được agent: ");
    assert.deepEqual(await down.page.locator("#printer-payment option").allTextContents(), ["— Chưa chọn —"]);
    assert.equal(await down.page.locator("#version").textContent(), "?");
    await down.page.close();

    const noVersion = await openPage({ routes: (p) => p.route("**/version", (r) => r.abort()) });
    await noVersion.page.locator("#printer-payment option").nth(1).waitFor({ state: "attached" });
    assert.equal(await noVersion.page.locator("#version").textContent(), "?");
    assert.equal(await noVersion.page.locator("#msg").textContent(), "");
    await noVersion.page.close();
  });

  it("trusted origins card: warning, recent callers, add and remove", async () => {
    await api("POST", "/config", { printers: {}, allowed_origins: [] });
    for (let i = 0; i < 2; i++) assert.equal(await callWithOrigin("https://shop-app.example"), 200);
    const { page, requests } = await openPage();
    const card = page.locator("#access");
    assert.equal(await card.locator("h2").textContent(), "Trang web được phép gọi agent");
    // While the list is empty the card says what that means.
    assert.match(await page.locator("#access-warning").textContent(), /mọi trang web .* đều có thể in và mở két tiền/);
    assert.equal(await page.locator("#allowed-origins li").count(), 0);
    const recent = page.locator("#recent-origins li", { hasText: "https://shop-app.example" });
    assert.match(await recent.textContent(), /2 lần, lần cuối \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    // The page's own saves come from an origin that is always served: nothing to add.
    await callWithOrigin("http://localhost:9020");
    await page.click("#btn-refresh");
    await hdr(page).getByText("Đã làm mới.", { exact: true }).waitFor();
    const self = page.locator("#recent-origins li", { hasText: "http://localhost:9020" });
    await self.getByText("trang cấu hình này").waitFor();
    assert.equal(await self.locator("button").count(), 0);

    // "Thêm" beside a recent caller saves the list at once.
    await recent.locator("button[data-add-origin]").click();
    await msg(page).getByText("Đã lưu danh sách trang web được phép.").waitFor();
    const sent = requests.filter((r) => r.method === "POST" && r.path === "/config");
    assert.deepEqual(JSON.parse(sent[sent.length - 1].body), { printers: {}, allowed_origins: ["https://shop-app.example"] });
    assert.deepEqual(configFile().allowed_origins, ["https://shop-app.example"]);
    // The message comes before the card is drawn again from the agent's answer.
    await page.locator("#recent-origins li", { hasText: "https://shop-app.example" }).getByText("đã cho phép").waitFor();
    assert.equal(await page.locator("#access-warning").count(), 0);
    assert.deepEqual(await page.locator("#allowed-origins code").allTextContents(), ["https://shop-app.example"]);
    // The list now holds: another site is refused, the listed one and this page are served.
    assert.equal(await callWithOrigin("https://other-site.example", "/config"), 403);
    assert.equal(await callWithOrigin("https://shop-app.example", "/config"), 200);

    // A typed origin is stored in its normal form; one that is not an origin is refused.
    await page.fill("#origin-input", "HTTPS://*.Chain.example:443/");
    await page.press("#origin-input", "Enter");
    await page.locator("#allowed-origins code", { hasText: "https://*.chain.example" }).waitFor();
    assert.deepEqual(configFile().allowed_origins, ["https://shop-app.example", "https://*.chain.example"]);
    await page.fill("#origin-input", "pos.example");
    await page.click("#btn-add-origin");
    await msg(page).getByText("Lưu lỗi: invalid origin pos.example").waitFor();
    assert.equal((await page.locator("#allowed-origins li").count()), 2);
    await page.fill("#origin-input", "");
    await page.click("#btn-add-origin");
    await msg(page).getByText("Nhập địa chỉ trang web, ví dụ https://pos.example.com.").waitFor();

    // Removing both opens the agent to every site again, and the warning is back.
    await page.click('button[data-remove-origin="https://*.chain.example"]');
    await page.locator("#allowed-origins li").nth(1).waitFor({ state: "detached" });
    await page.click('button[data-remove-origin="https://shop-app.example"]');
    await page.locator("#access-warning").waitFor();
    assert.equal("allowed_origins" in configFile(), false);
    assert.equal(await callWithOrigin("https://other-site.example", "/config"), 200);
    await page.close();
  });

  it("is keyboard usable", async () => {
    const { page } = await openPage();
    await page.focus("#tab-printers");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.locator("#panel-log").isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-log");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.locator("#panel-printers").isVisible(), true);
    // paper buttons and the save button answer the keyboard
    await page.focus('#paper-payment button:text-is("K76")');
    await page.keyboard.press("Enter");
    assert.equal(await pressedText(page, "paper-payment"), "K76");
    await page.focus("#btn-save");
    await page.keyboard.press("Enter");
    await msg(page).getByText("Đã lưu.").waitFor();
    assert.equal(configFile().printers.payment.paper_size, "K76");
    await page.close();
  });

  it("screenshots of both tabs", async () => {
    for (const [name, width, height] of [["wide", 960, 720], ["narrow", 420, 800]]) {
      const { page } = await openPage({ width, height });
      await page.screenshot({ path: path.join(ARTIFACTS, `page-printers-${name}.png`) });
      await page.screenshot({ path: path.join(ARTIFACTS, `page-printers-${name}-full.png`), fullPage: true });
      // the agent's own check would go to the release server: answered here instead
      await page.route("**/update/check", (r) => r.fulfill(json(
        { success: true, available: true, current: "2.2.6", latest: "2.3.0", restart_pending: false })));
      await cardButton(page, "kitchen").click();
      await msg(page).getByText('Chọn máy in cho "kitchen" trước khi in thử.').waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, `page-message-${name}.png`) });
      await page.click("#btn-update");
      await page.locator("#overlay").waitFor({ state: "visible" });
      await page.screenshot({ path: path.join(ARTIFACTS, `page-confirm-${name}.png`) });
      await page.click("#confirm-no");
      await page.click("#tab-log");
      await page.locator("#log span").first().waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, `page-log-${name}.png`) });
      await page.click("#tab-printers");
      // a network printer chosen (not saved) and another one's form with its test's answer
      await openNetwork(page, "printer-kitchen");
      await page.fill("#net-host", "::1");
      await page.click("#net-use");
      await page.locator("#printer-kitchen").scrollIntoViewIfNeeded();
      await openNetwork(page, "printer-complete");
      await page.fill("#net-host", `127.0.0.1:${await closedPort()}`);
      await page.click("#net-test");
      await netResult(page).getByText("Mất kết nối: từ chối kết nối", { exact: true }).waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, `page-network-${name}.png`) });
      await page.click("#net-cancel");
      await page.close();
    }
  });

  // --- printer states, print history and the confirmation time ------------------------

  it("status badges show the agent's states for its queues and the unconfigured slots", async () => {
    await api("POST", "/config", { ...INITIAL, printers: { ...INITIAL.printers, complete: { printer_name: "" } } });
    const agent = (await api("GET", "/printers/status")).data;
    const { page } = await openPage();
    await badge(page, "complete").locator(".pstatus-text").getByText("chưa chọn", { exact: true }).waitFor();
    for (const slot of ["complete", "cash_drawer"]) {
      assert.equal(await badgeText(page, slot), "chưa chọn", slot);
      assert.equal(await badge(page, slot).getAttribute("data-state"), "unconfigured");
    }
    // The badges show what the agent answered, slot by slot.
    for (const slot of ["payment", "kitchen", "label"]) {
      await badge(page, slot).locator(".pstatus-text").getByText(STATE_TEXT[agent[slot].state], { exact: true }).waitFor();
    }
    // A real raw queue whose printer emulator listens is ready; a name CUPS does not know
    // is missing.
    assert.equal(agent.payment.state, "ready", JSON.stringify(agent.payment));
    assert.equal(await badgeText(page, "payment"), "sẵn sàng");
    assert.equal(await badgeText(page, "label"), "sẵn sàng");
    assert.equal(agent.kitchen.state, "missing", JSON.stringify(agent.kitchen));
    assert.equal(await badgeText(page, "kitchen"), "không tìm thấy");
    await page.close();
  });

  it("status badges name every state in Vietnamese, reasons in the dot's title, read again after a save", async () => {
    // The agent's spooler cannot be made to report every state here: GET /printers/status
    // is answered by the test (route fulfilment).
    const entry = (state, printer, reasons = [], pending = 0) =>
      ({ pending_jobs: pending, printer_name: printer, reasons, state });
    const answers = [
      {
        payment: entry("ready", "Front"),
        kitchen: entry("busy", "Bep", ["processing"], 2),
        complete: entry("paused", "Quay", ["paused", "not-accepting-jobs"]),
        label: entry("offline", "Tem", ["connection-refused"]),
        cash_drawer: entry("error", "Front", ["media-empty-error", `<img src=x onerror="window.pwned=5">`]),
      },
      {
        payment: entry("missing", "Removed"),
        kitchen: entry("unconfigured", ""),
        complete: entry("error", "Quay"),
        label: entry("ready", "Tem"),
        cash_drawer: entry("unconfigured", ""),
      },
    ];
    let served = 0;
    const { page, requests } = await openPage({
      routes: (p) => p.route("**/printers/status", (r) =>
        r.fulfill(json({ success: true, data: answers[Math.min(served++, 1)] }))),
    });
    const expectations = [
      {
        payment: ["ready", "sẵn sàng", "sẵn sàng", "rgb(47, 179, 107)"],
        kitchen: ["busy", "đang in", "processing", "rgb(47, 127, 214)"],
        complete: ["paused", "tạm dừng", "paused, not-accepting-jobs", "rgb(230, 162, 60)"],
        label: ["offline", "mất kết nối", "connection-refused", "rgb(214, 69, 69)"],
        cash_drawer: ["error", "lỗi", `media-empty-error, <img src=x onerror="window.pwned=5">`, "rgb(214, 69, 69)"],
      },
      {
        payment: ["missing", "không tìm thấy", "không tìm thấy", "rgb(214, 69, 69)"],
        kitchen: ["unconfigured", "chưa chọn", "chưa chọn", "rgb(195, 202, 212)"],
        complete: ["error", "lỗi", "lỗi", "rgb(214, 69, 69)"],
        label: ["ready", "sẵn sàng", "sẵn sàng", "rgb(47, 179, 107)"],
        cash_drawer: ["unconfigured", "chưa chọn", "chưa chọn", "rgb(195, 202, 212)"],
      },
    ];
    for (const [round, expected] of expectations.entries()) {
      if (round === 1) {
        // a save reads the states again at once
        const before = requests.filter((r) => r.path === "/printers/status").length;
        await page.click("#btn-save");
        await msg(page).getByText("Đã lưu.").waitFor();
        await waitUntil(() => requests.filter((r) => r.path === "/printers/status").length > before, "the states after the save");
      }
      for (const [slot, [state, text, title, colour]] of Object.entries(expected)) {
        await badge(page, slot).locator(`.pstatus-text`).getByText(text, { exact: true }).waitFor();
        assert.equal(await badge(page, slot).getAttribute("data-state"), state, slot);
        assert.equal(await badge(page, slot).locator(".dot").getAttribute("title"), title, slot);
        assert.equal(await badge(page, slot).locator(".dot").evaluate((e) => getComputedStyle(e).backgroundColor), colour, slot);
      }
      if (round === 0) await page.screenshot({ path: path.join(ARTIFACTS, "page-status.png") });
    }
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.close();

    // No answer (an agent without the route, or none at all): the badges stay empty.
    const down = await openPage({ routes: (p) => p.route("**/printers/status", (r) => r.abort()) });
    await waitUntil(() => down.requests.some((r) => r.path === "/printers/status"), "the states' request");
    for (let i = 0; i < 200 && (await down.page.evaluate(() => state.statusLoading)); i++) await new Promise((r) => setTimeout(r, 50));
    for (const slot of ["payment", "cash_drawer"]) {
      assert.equal(await badge(down.page, slot).getAttribute("data-state"), "", slot);
      assert.equal(await badge(down.page, slot).isVisible(), false, slot);
    }
    assert.equal(await msg(down.page).textContent(), "");
    await down.page.close();
  });

  it("states are read every 5 s while the page is visible, never while it is hidden", async () => {
    // The agent answers the states for real; the page's visibility is set through
    // document.visibilityState and a visibilitychange event, as a browser does when the
    // window is minimised or another tab comes to the front.
    const { page, requests } = await openPage({ clock: true });
    const reads = () => requests.filter((r) => r.path === "/printers/status").length;
    const settle = async () => {
      const n = requests.length;
      await page.evaluate(() => fetch("/health"));
      await waitUntil(() => requests.slice(n).some((r) => r.path === "/health"), "the /health request");
    };
    const idle = async () => {
      for (let i = 0; i < 200 && (await page.evaluate(() => state.statusLoading)); i++) await new Promise((r) => setTimeout(r, 50));
    };
    const setVisibility = (v) => page.evaluate((v) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      document.dispatchEvent(new Event("visibilitychange"));
    }, v);
    await settle();
    await idle();
    const first = reads();
    assert.ok(first >= 1, "the states are read when the page opens");
    await page.clock.runFor(4900);
    await settle();
    assert.equal(reads(), first);
    await page.clock.runFor(100);
    await waitUntil(() => reads() === first + 1, "the read after 5 s");
    await idle();
    await setVisibility("hidden");
    await page.clock.runFor(30_000);
    await settle();
    assert.equal(reads(), first + 1, "no reads while hidden");
    // shown again: read at once, then every 5 s
    await setVisibility("visible");
    await waitUntil(() => reads() === first + 2, "the read when shown again");
    await idle();
    await page.clock.runFor(5000);
    await waitUntil(() => reads() === first + 3, "the read 5 s after being shown");
    await page.close();
  });

  it("history tab lists the jobs newest first, in Vietnamese, and follows them while open", async () => {
    const jobs = [
      { error: "Printer Bep did not print the job within 20s (connecting-to-device); withdrawing the job failed: forbidden; the ticket may still print", id: "j6", images: 1, ms: 20031, order_id: "HD-0006", outcome: "may_print", printer_name: "Bep", printer_type: "kitchen", state: "failed", time: "2026-12-16T07:06:00Z" },
      { error: "", id: "j5", images: 2, ms: 412, order_id: "HD-0005", outcome: "printed", printer_name: QUEUES.receipt.name, printer_type: "payment", state: "printed", time: "2026-12-16T07:05:09Z" },
      { error: "Printer Bep is offline: connection-refused", id: "j4", images: 1, ms: 35, order_id: "HD-0004", outcome: "not_printed", printer_name: "Bep", printer_type: "kitchen", state: "failed", time: "2026-12-16T07:04:00+07:00" },
      { error: "Printer Bep did not print the job within 20s (connecting-to-device); the job was withdrawn", id: "j3", images: 1, ms: 20017, order_id: "HD-0003", outcome: "not_printed", printer_name: "Bep", printer_type: "kitchen", state: "withdrawn", time: "2026-12-16T06:59:59.250Z" },
      { error: "", id: "j2", images: 0, ms: 1, order_id: "", outcome: "not_printed", printer_name: "", printer_type: "complete", state: "skipped", time: "2026-12-16T06:58:00Z" },
      { error: "", id: "j1", images: 3, ms: 2, order_id: `<b>HD</b>&1`, outcome: "may_print", printer_name: "Tem <i>60</i>", printer_type: "label", state: "replayed", time: "2026-12-16T06:57:00Z" },
      { error: "", id: "j0", images: 0, ms: 180, order_id: "", outcome: "printed", printer_name: QUEUES.drawer.name, printer_type: "cash_drawer", state: "printed", time: "2026-12-16T06:56:00Z" },
      { error: "", id: "jx", images: 1, ms: 90, order_id: "HD-0001", outcome: "may_print", printer_name: "Bep", printer_type: "kitchen", state: "printed", time: "2026-12-16T06:55:00Z" },
    ];
    // Answered by the test (route fulfilment): outcomes such as withdrawn need printers in
    // those states.
    const { page, requests } = await openPage({
      clock: true,
      routes: (p) => p.route("**/jobs", (r) => r.fulfill(json({ success: true, data: jobs }))),
    });
    const reads = () => requests.filter((r) => r.path === "/jobs").length;
    assert.equal(reads(), 0, "the history is read only when its tab opens");
    await page.click("#tab-history");
    assert.equal(await page.locator("#panel-history").isVisible(), true);
    assert.equal(await page.locator("#cards").isVisible(), false);
    assert.equal(await page.locator("#tab-history").getAttribute("aria-selected"), "true");
    await page.locator("#history-table tbody tr").nth(jobs.length - 1).waitFor();
    const rows = await page.locator("#history-table tbody tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].slice(1).map((td) => td.textContent)));
    // These jobs have no pictures: no thumbnail, no request for one.
    assert.equal(await page.locator("#history-table .thumb").count(), 0);
    assert.equal(requests.filter((r) => r.path.endsWith("/preview.png")).length, 0);
    const two = (n) => String(n).padStart(2, "0");
    const local = (t) => { const d = new Date(t); return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`; };
    // A job that may still print says so instead of "lỗi" or "đã in"; a replay of one printed
    // nothing itself.
    assert.deepEqual(rows, [
      [local(jobs[0].time), "Phiếu đơn hàngBep", "HD-0006", "1", "có thể vẫn in", "20,0 s", jobs[0].error],
      [local(jobs[1].time), "Phiếu tạm tính" + QUEUES.receipt.name, "HD-0005", "2", "đã in", "412 ms", ""],
      [local(jobs[2].time), "Phiếu đơn hàngBep", "HD-0004", "1", "lỗi", "35 ms", jobs[2].error],
      [local(jobs[3].time), "Phiếu đơn hàngBep", "HD-0003", "1", "đã rút lại", "20,0 s", jobs[3].error],
      [local(jobs[4].time), "Phiếu thanh toán", "", "0", "bỏ qua", "1 ms", ""],
      [local(jobs[5].time), "Nhãn temTem <i>60</i>", "<b>HD</b>&1", "3", "in lặp (bỏ qua)", "2 ms", ""],
      [local(jobs[6].time), "Két tiền" + QUEUES.drawer.name, "", "0", "đã in", "180 ms", ""],
      [local(jobs[7].time), "Phiếu đơn hàngBep", "HD-0001", "1", "có thể vẫn in", "90 ms", ""],
    ]);
    const mayPrint = page.locator('#history-table tr[data-job="j6"] .job-state');
    assert.equal(await mayPrint.getAttribute("data-outcome"), "may_print");
    assert.notEqual(await mayPrint.evaluate((el) => getComputedStyle(el).color),
      await page.locator('#history-table tr[data-job="j4"] .job-state').evaluate((el) => getComputedStyle(el).color),
      "not in the colour of a failure");
    assert.deepEqual(await page.locator("#history-table th").allTextContents(),
      ["Bản in", "Thời gian", "Máy in", "Đơn hàng", "Số ảnh", "Trạng thái", "Thời lượng", "Lỗi"]);
    assert.equal(await page.locator("#history-table b, #history-table i").count(), 0);
    await page.screenshot({ path: path.join(ARTIFACTS, "page-history.png") });
    // read again every 5 s while the tab is open, not after it is left
    assert.equal(reads(), 1);
    const idle = async () => {
      for (let i = 0; i < 200 && (await page.evaluate(() => state.jobsLoading)); i++) await new Promise((r) => setTimeout(r, 50));
    };
    await idle();
    await page.clock.runFor(5000);
    await waitUntil(() => reads() === 2, "the history read after 5 s");
    await idle();
    await page.click("#tab-printers");
    await page.clock.runFor(15_000);
    await page.evaluate(() => fetch("/health"));
    await waitUntil(() => requests.some((r) => r.path === "/health"), "the /health request");
    assert.equal(reads(), 2);
    // the keyboard reaches the third tab and wraps round
    await page.focus("#tab-printers");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-history");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.locator("#panel-printers").isVisible(), true);
    await page.close();

    // An agent without the history (404), an empty one, and a failed read.
    const cases = [
      { reply: (r) => r.fulfill({ status: 404, contentType: "application/json", body: '{"error":"not found","success":false}' }), text: "Chưa có lệnh in nào kể từ khi dịch vụ khởi động." },
      { reply: (r) => r.fulfill(json({ success: true, data: [] })), text: "Chưa có lệnh in nào kể từ khi dịch vụ khởi động." },
      { reply: (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"boom","success":false}' }), text: "Không đọc được lịch sử in: boom" },
    ];
    for (const c of cases) {
      const other = await openPage({ routes: (p) => p.route("**/jobs", c.reply) });
      await other.page.click("#tab-history");
      await other.page.locator("#history-empty").getByText(c.text, { exact: true }).waitFor();
      assert.equal(await msg(other.page).textContent(), "");
      assert.equal(await hdr(other.page).textContent(), "");
      await other.page.close();
    }
  });

  it("history tab shows a job the agent printed", async () => {
    await api("POST", "/config", INITIAL);
    const order = `page-${Date.now()}`;
    const printed = await api("POST", "/print", { printer_type: "payment", order_id: order, image_urls: [IMAGE_BASE + "receipt-test.png"] });
    assert.equal(printed.success, true, JSON.stringify(printed));
    const { page } = await openPage();
    await page.click("#tab-history");
    const row = page.locator("#history-table tbody tr").first();
    await row.locator(".order").getByText(order, { exact: true }).waitFor();
    assert.equal(await row.locator(".job-state").textContent(), "đã in");
    assert.equal(await row.locator(".type").textContent(), "Phiếu tạm tính");
    assert.equal(await row.locator(".sub").textContent(), QUEUES.receipt.name);
    assert.equal(await row.locator(".images").textContent(), "1");
    // Its picture: the top of the page as a thumbnail, the whole page on a click (576 dots:
    // without a migration state the image prints at its own width).
    const thumb = row.locator(".thumb img");
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumb.elementHandle());
    assert.equal(await thumb.evaluate((img) => img.naturalWidth), 576);
    assert.equal(await row.locator(".thumb .more").count(), 0, "one page: no page count");
    await row.locator(".thumb").click();
    assert.equal(await page.locator("#viewer").isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "viewer-close");
    const full = page.locator("#viewer-pages img");
    assert.equal(await full.count(), 1);
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await full.elementHandle());
    assert.deepEqual(await full.evaluate((img) => [img.naturalWidth, img.clientWidth]), [576, 576], "dot for pixel");
    await page.screenshot({ path: path.join(ARTIFACTS, "page-history-preview.png") });
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#viewer").isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.view), await row.getAttribute("data-job"), "focus back on the thumbnail");
    await page.close();
  });

  it("the preview printer: chosen on a card, prints nothing, and the job is seen in the history", async () => {
    await api("POST", "/config", INITIAL);
    const { page } = await openPage();
    const options = await page.locator("#printer-kitchen option").allTextContents();
    assert.ok(options.includes("Xem trước (không in)"), options.join(" | "));
    await page.selectOption("#printer-kitchen", { label: "Xem trước (không in)" });
    await page.click("#btn-save");
    await msg(page).getByText("Đã lưu.").waitFor();
    assert.equal(configFile().printers.kitchen.printer_name, "preview:");
    await badge(page, "kitchen").locator(".pstatus-text").getByText(STATE_TEXT.ready, { exact: true }).waitFor();

    const before = Object.fromEntries(Object.keys(QUEUES).map((role) => [role, jobFiles(role).length]));
    const order = `preview-${Date.now()}`;
    const printed = await api("POST", "/print", { printer_type: "kitchen", order_id: order,
      image_urls: [IMAGE_BASE + "receipt-test.png", IMAGE_BASE + "receipt-test.png"] });
    assert.deepEqual(printed, { outcome: "printed", success: true, via: "preview" });
    for (const role of Object.keys(QUEUES)) assert.equal(jobFiles(role).length, before[role], `${role} got nothing`);

    await page.click("#tab-history");
    const row = page.locator("#history-table tbody tr").first();
    await row.locator(".order").getByText(order, { exact: true }).waitFor();
    assert.equal(await row.locator(".sub").textContent(), "Xem trước (không in)");
    assert.equal(await row.locator(".thumb .more").textContent(), "2");
    await row.locator(".thumb").click();
    const pages = page.locator("#viewer-pages img");
    assert.equal(await pages.count(), 2);
    for (let n = 0; n < 2; n++)
      await page.waitForFunction((img) => img.complete && img.naturalWidth === 576, await pages.nth(n).elementHandle());
    await page.click("#viewer-close");
    assert.equal(await page.locator("#viewer").isVisible(), false);
    await api("POST", "/config", INITIAL);
    await page.close();
  });

  it("confirmation time: shown, checked, and saved through POST /config", async () => {
    await api("POST", "/config", INITIAL);
    const { page, requests } = await openPage();
    const field = page.locator("#confirm-seconds");
    assert.equal(await field.inputValue(), "20"); // none stored: the agent's default
    assert.equal(await page.locator('label:has(#confirm-seconds) > span').textContent(),
      "Thời gian chờ máy in xác nhận (giây, 0 = không chờ)");
    const posts = () => requests.filter((r) => r.method === "POST" && r.path === "/config");
    for (const bad of ["601", "-1", "2.5", "", "1e2"]) {
      const before = posts().length;
      await field.fill(bad);
      await page.click("#btn-save");
      await msg(page).getByText("Thời gian chờ máy in xác nhận phải là số nguyên từ 0 đến 600 giây.", { exact: true }).waitFor();
      assert.equal(posts().length, before, `nothing is sent for ${JSON.stringify(bad)}`);
      await page.evaluate(() => showMsg(""));
    }
    for (const value of [0, 600, 45]) {
      await field.fill(String(value));
      await page.click("#btn-save");
      await msg(page).getByText("Đã lưu.").waitFor();
      assert.equal(JSON.parse(posts().at(-1).body).print_confirm_seconds, value);
      await page.evaluate(() => showMsg(""));
    }
    await page.close();
    // A stored value is shown (answered by the test, route fulfilment).
    const stored = await openPage({
      routes: (p) => p.route("**/config", (r) => r.request().method() === "GET"
        ? r.fulfill(json({ success: true, data: { printers: {}, print_confirm_seconds: 0 } }))
        : r.fallback()),
    });
    assert.equal(await stored.page.locator("#confirm-seconds").inputValue(), "0");
    await stored.page.close();

    // the agent kept it: a reload shows it, and the default again leaves the file
    assert.equal(configFile().print_confirm_seconds, 45);
    const again = await openPage();
    assert.equal(await again.page.locator("#confirm-seconds").inputValue(), "45");
    await again.page.fill("#confirm-seconds", "20");
    await again.page.click("#btn-save");
    await msg(again.page).getByText("Đã lưu.").waitFor();
    assert.equal("print_confirm_seconds" in configFile(), false);
    await again.page.close();
    await api("POST", "/config", { ...INITIAL, print_confirm_seconds: 20 });
  });

  // --- network printers reached directly (tcp://) -------------------------------------

  it("network printer entry: tests the address, selects it, and the name is saved with the rest", async () => {
    await api("POST", "/config", INITIAL);
    const port = await closedPort();
    const name = `tcp://127.0.0.1:${port}`;
    // The printer's own answers are given by the test (route fulfilment), one per test click.
    const answers = [
      { printer_name: name, state: "error", reasons: ["cover-open", "media-empty"], pending_jobs: 0 },
      { printer_name: name, state: "ready", reasons: ["media-low", "drawer-open"], pending_jobs: 0 },
      { printer_name: name, state: "unknown", reasons: ["no-status-answer"], pending_jobs: 2 },
    ];
    const tested = [];
    const { page, requests } = await openPage({
      routes: (p) => p.route("**/printers/test", (r) => {
        tested.push(r.request().postDataJSON());
        r.fulfill(json({ success: true, data: answers[tested.length - 1] }));
      }),
    });
    const listed = (await api("GET", "/printers")).data;
    await openNetwork(page, "printer-kitchen");
    // the form sits in the kitchen card, the address field has the focus, the port is 9100
    assert.equal(await page.locator('[data-slot="kitchen"] #netform').count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "net-host");
    assert.equal(await page.locator("#net-port").inputValue(), "9100");
    await page.fill("#net-host", "127.0.0.1");
    await page.fill("#net-port", String(port));
    const expected = [
      "Lỗi: nắp mở, hết giấy",
      "Sẵn sàng: sắp hết giấy, két đang mở",
      "Không rõ: máy in không báo trạng thái (2 lệnh in đang chờ)",
    ];
    const colours = ["rgb(180, 35, 24)", "rgb(21, 115, 71)", "rgb(91, 103, 120)"];
    for (const [i, text] of expected.entries()) {
      if (i === 1) await page.press("#net-host", "Enter"); // Enter in a field tests as well
      else await page.click("#net-test");
      await netResult(page).getByText(text, { exact: true }).waitFor();
      assert.equal(await netResult(page).evaluate((e) => getComputedStyle(e).color), colours[i], text);
    }
    assert.deepEqual(tested, Array(3).fill({ printer_name: name, printer_type: "kitchen" }));
    await page.screenshot({ path: path.join(ARTIFACTS, "page-network-form.png") });
    // the drawer's test asks as a receipt printer
    await openNetwork(page, "drawer-printer");
    assert.equal(await page.locator("#netform").count(), 1, "one form at a time");
    assert.equal(await page.locator("#printer-kitchen option:checked").textContent(), "— Chưa chọn —", "the kitchen list is back on its choice");
    await page.fill("#net-host", `127.0.0.1:${port}`);
    await page.click("#net-test");
    await waitUntil(() => tested.length === 4, "the drawer's test");
    assert.deepEqual(tested[3], { printer_name: name, printer_type: "payment" });
    await page.click("#net-cancel");

    // "Chọn máy in này": the list shows the name, every list offers it, the save stores it
    await openNetwork(page, "printer-kitchen");
    await page.fill("#net-host", "127.0.0.1");
    await page.fill("#net-port", String(port));
    await page.click("#net-use");
    await page.locator("#netform").waitFor({ state: "detached" });
    assert.equal(await page.locator("#printer-kitchen").inputValue(), name);
    assert.equal(await page.evaluate(() => document.activeElement.id), "printer-kitchen");
    for (const id of PRINTER_SELECTS) {
      assert.deepEqual(await page.locator(`#${id} option`).allTextContents(), ["— Chưa chọn —", ...listed, name, PREVIEW_ENTRY, NETWORK_ENTRY], id);
    }
    assert.equal(await page.locator("#printer-payment").inputValue(), QUEUES.receipt.name, "the other choices stay");
    await page.click("#btn-save");
    await msg(page).getByText("Đã lưu.").waitFor();
    const body = JSON.parse(requests.filter((r) => r.method === "POST" && r.path === "/config").at(-1).body);
    assert.equal(body.printers.kitchen.printer_name, name);
    assert.equal(body.printers.payment.printer_name, QUEUES.receipt.name);
    assert.equal(configFile().printers.kitchen.printer_name, name);

    // a reload lists the saved network printer in every list, after the spooler's printers
    await page.reload();
    await loaded(page);
    for (const id of PRINTER_SELECTS) {
      assert.deepEqual(await page.locator(`#${id} option`).allTextContents(), ["— Chưa chọn —", ...listed, name, PREVIEW_ENTRY, NETWORK_ENTRY], id);
    }
    assert.equal(await page.locator("#printer-kitchen").inputValue(), name);
    // the form starts from the network printer chosen before
    await openNetwork(page, "printer-kitchen");
    assert.equal(await page.locator("#net-host").inputValue(), "127.0.0.1");
    assert.equal(await page.locator("#net-port").inputValue(), String(port));
    await page.close();
    await api("POST", "/config", INITIAL);
  });

  it("network printer form: cancel and Escape put the list back; a save meanwhile keeps the choice", async () => {
    await api("POST", "/config", INITIAL);
    const { page, requests } = await openPage({
      routes: (p) => p.route("**/printers/test", (r) => r.fulfill(json({ success: true, data: { state: "ready", reasons: [] } }))),
    });
    const cases = [
      { select: "printer-payment", before: QUEUES.receipt.name, close: () => page.click("#net-cancel") },
      { select: "printer-complete", before: "", close: () => page.press("#net-host", "Escape") },
      { select: "drawer-printer", before: "", close: () => page.press("#net-port", "Escape") },
    ];
    for (const c of cases) {
      assert.equal(await page.locator(`#${c.select}`).inputValue(), c.before);
      await openNetwork(page, c.select);
      assert.equal(await page.locator(`#${c.select} option:checked`).textContent(), NETWORK_ENTRY);
      await page.fill("#net-host", "127.0.0.1");
      await c.close();
      await page.locator("#netform").waitFor({ state: "detached" });
      assert.equal(await page.locator(`#${c.select}`).inputValue(), c.before, c.select);
      assert.notEqual(await page.locator(`#${c.select} option:checked`).textContent(), NETWORK_ENTRY, c.select);
      assert.equal(await page.evaluate(() => document.activeElement.id), c.select);
    }
    // choosing another printer in the list closes the form and keeps that printer
    await openNetwork(page, "printer-label");
    await page.selectOption("#printer-label", QUEUES.receipt.name);
    await page.locator("#netform").waitFor({ state: "detached" });
    assert.equal(await page.locator("#printer-label").inputValue(), QUEUES.receipt.name);
    await page.selectOption("#printer-label", QUEUES.labels.name);
    // a save with the form open stores the choice made before it
    await openNetwork(page, "printer-payment");
    await page.click("#btn-save");
    await msg(page).getByText("Đã lưu.").waitFor();
    const body = JSON.parse(requests.filter((r) => r.method === "POST" && r.path === "/config").at(-1).body);
    assert.equal(body.printers.payment.printer_name, QUEUES.receipt.name);
    assert.equal(configFile().printers.payment.printer_name, QUEUES.receipt.name);
    assert.equal(requests.some((r) => r.path === "/printers/test"), false, "nothing was tested");
    await page.close();
  });

  it("network printer form: IPv6 addresses in brackets, ports in the address, typing mistakes", async () => {
    const tested = [];
    const { page, requests } = await openPage({
      routes: (p) => p.route("**/printers/test", (r) => {
        tested.push(r.request().postDataJSON().printer_name);
        r.fulfill(json({ success: true, data: { printer_name: tested.at(-1), state: "ready", reasons: [] } }));
      }),
    });
    await openNetwork(page, "printer-label");
    const good = [
      ["::1", "9100", "tcp://[::1]:9100"],
      ["[::1]", "9101", "tcp://[::1]:9101"],
      ["[::1]:9102", "9100", "tcp://[::1]:9102"],
      ["::ffff:127.0.0.1", "9100", "tcp://[::ffff:127.0.0.1]:9100"],
      [" 127.0.0.1:9103 ", "9100", "tcp://127.0.0.1:9103"],
      ["tcp://localhost", "9104", "tcp://localhost:9104"],
      ["TCP://127.0.0.2:9105", "", "tcp://127.0.0.2:9105"],
    ];
    for (const [host, port, name] of good) {
      await page.fill("#net-host", host);
      await page.fill("#net-port", port);
      await page.click("#net-test");
      await netResult(page).getByText("Sẵn sàng", { exact: true }).waitFor();
      assert.equal(tested.at(-1), name, host);
      // the fields show what the name is made of
      const [, shownHost, shownPort] = /^tcp:\/\/\[?(.*?)\]?:(\d+)$/.exec(name);
      assert.deepEqual([await page.locator("#net-host").inputValue(), await page.locator("#net-port").inputValue()], [shownHost, shownPort], host);
      await page.evaluate(() => { document.getElementById("net-result").textContent = ""; });
    }
    const bad = [
      ["", "9100", "Nhập địa chỉ của máy in (IP hoặc tên máy)."],
      ["   ", "9100", "Nhập địa chỉ của máy in (IP hoặc tên máy)."],
      ["::1::2", "9100", "Địa chỉ không hợp lệ: ::1::2"],
      ["127.0.0.256", "9100", "Địa chỉ không hợp lệ: 127.0.0.256"],
      ["printer/1", "9100", "Địa chỉ không hợp lệ: printer/1"],
      ["127.0.0.1", "0", "Cổng phải là số từ 1 đến 65535."],
      ["127.0.0.1", "65536", "Cổng phải là số từ 1 đến 65535."],
      ["[::1]:99999", "9100", "Cổng phải là số từ 1 đến 65535."],
    ];
    const before = tested.length;
    for (const [host, port, text] of bad) {
      for (const button of ["#net-test", "#net-use"]) {
        await page.fill("#net-host", host);
        await page.fill("#net-port", port);
        await page.click(button);
        await netResult(page).getByText(text, { exact: true }).waitFor();
        assert.equal(await page.locator("#netform").count(), 1, `${host} ${button}: the form stays open`);
        await page.evaluate(() => { document.getElementById("net-result").textContent = ""; });
      }
    }
    assert.equal(tested.length, before, "nothing is sent for a typing mistake");
    // an IPv6 printer is chosen with its brackets
    await page.fill("#net-host", "::1");
    await page.fill("#net-port", "9100");
    await page.click("#net-use");
    assert.equal(await page.locator("#printer-label").inputValue(), "tcp://[::1]:9100");
    assert.equal(await page.locator("#printer-label option:checked").textContent(), "tcp://[::1]:9100");
    assert.equal(requests.some((r) => r.method === "POST" && r.path === "/config"), false, "chosen, not saved yet");
    await page.close();
  });

  it("network printer test: a refused request shows the agent's error", async () => {
    const cases = [
      { reply: (r) => r.fulfill({ status: 400, contentType: "application/json", body: '{"error":"invalid network printer address","success":false}' }), text: "Kiểm tra lỗi: invalid network printer address" },
      { reply: (r) => r.fulfill({ status: 403, contentType: "application/json", body: '{"error":"Forbidden","success":false}' }), text: "Kiểm tra lỗi: Forbidden" },
      { reply: (r) => r.abort(), prefix: "Kiểm tra lỗi: " },
    ];
    for (const c of cases) {
      const { page } = await openPage({ routes: (p) => p.route("**/printers/test", c.reply) });
      await openNetwork(page, "printer-payment");
      await page.fill("#net-host", "127.0.0.1");
      const test = page.locator("#net-test");
      await test.click();
      if (c.text) await netResult(page).getByText(c.text, { exact: true }).waitFor();
      else await waitPrefix(page, "#net-result", c.prefix);
      assert.equal(await netResult(page).evaluate((e) => getComputedStyle(e).color), "rgb(180, 35, 24)");
      assert.equal(await test.isDisabled(), false);
      assert.equal(await page.locator("#printer-payment option:checked").textContent(), NETWORK_ENTRY);
      assert.equal(await msg(page).textContent(), "");
      await page.close();
    }
  });

  it("network printer test and states from the agent: a printer out of paper, a port that refuses connections", async () => {
    await api("POST", "/config", INITIAL);
    const closed = `127.0.0.1:${await closedPort()}`;
    const { page } = await openPage();
    const cases = [
      { select: "printer-kitchen", slot: "kitchen", address: NETWORK_PRINTER, state: "error", text: "Lỗi: hết giấy", badge: "lỗi: hết giấy" },
      { select: "drawer-printer", slot: "cash_drawer", address: closed, state: "offline", text: "Mất kết nối: từ chối kết nối", badge: "mất kết nối: từ chối kết nối" },
    ];
    for (const c of cases) {
      await openNetwork(page, c.select);
      await page.fill("#net-host", c.address);
      await page.click("#net-test");
      await netResult(page).getByText(c.text, { exact: true }).waitFor();
      assert.equal(await netResult(page).evaluate((e) => getComputedStyle(e).color), "rgb(180, 35, 24)", c.address);
      await page.click("#net-use");
    }
    // chosen and saved, the badges show what the agent finds
    await page.click("#btn-save");
    await msg(page).getByText("Đã lưu.").waitFor();
    const saved = configFile();
    assert.equal(saved.printers.kitchen.printer_name, `tcp://${NETWORK_PRINTER}`);
    assert.equal(saved.cash_drawer.printer_name, `tcp://${closed}`);
    for (const c of cases) {
      await badge(page, c.slot).getByText(c.badge, { exact: true }).waitFor();
      assert.equal(await badge(page, c.slot).getAttribute("data-state"), c.state, c.slot);
    }
    await page.close();
    await api("POST", "/config", INITIAL);
  });

  it("status badges show the printer's own conditions in Vietnamese", async () => {
    const entry = (state, printer, reasons = [], pending = 0) =>
      ({ pending_jobs: pending, printer_name: printer, reasons, state });
    const answers = [
      {
        payment: entry("error", "tcp://127.0.0.1:9100", ["cover-open", "media-empty", "media-low"]),
        kitchen: entry("ready", "tcp://[::1]:9100", ["media-low", "drawer-open"]),
        complete: entry("unknown", "tcp://localhost:9100", ["no-status-answer"]),
        label: entry("error", "tcp://127.0.0.3:9100", ["head-open", "ribbon-empty"]),
        cash_drawer: entry("offline", "tcp://127.0.0.1:9100", ["connection-refused"]),
      },
      {
        payment: entry("offline", "tcp://127.0.0.1:9100", ["offline"]),
        kitchen: entry("busy", "tcp://[::1]:9100", ["printing"], 1),
        complete: entry("error", "Quay", ["media-empty-error", "cover-open-report", "marker-supply-low-warning"]),
        label: entry("paused", "tcp://127.0.0.3:9100", ["paused"]),
        cash_drawer: entry("ready", "tcp://127.0.0.1:9100", []),
      },
    ];
    let served = 0;
    const { page, requests } = await openPage({
      routes: (p) => p.route("**/printers/status", (r) =>
        r.fulfill(json({ success: true, data: answers[Math.min(served++, 1)] }))),
    });
    const AMBER = "rgb(138, 75, 0)";
    const expectations = [
      {
        payment: ["error", "lỗi", "lỗi: nắp mở, hết giấy, sắp hết giấy"],
        kitchen: ["ready", "sẵn sàng", "sẵn sàng: sắp hết giấy, két đang mở", AMBER],
        complete: ["unknown", "không rõ", "không rõ: máy in không báo trạng thái"],
        label: ["error", "lỗi", "lỗi: đầu in mở, hết ruy băng"],
        cash_drawer: ["offline", "mất kết nối", "mất kết nối: từ chối kết nối"],
      },
      {
        payment: ["offline", "mất kết nối", "mất kết nối: ngoại tuyến"],
        kitchen: ["busy", "đang in", "đang in"],
        // the spooler's reasons of the same names read the same; others only in the title
        complete: ["error", "lỗi", "lỗi: hết giấy, nắp mở"],
        label: ["paused", "tạm dừng", "tạm dừng"],
        cash_drawer: ["ready", "sẵn sàng", "sẵn sàng"],
      },
    ];
    for (const [round, expected] of expectations.entries()) {
      if (round === 1) {
        const before = requests.filter((r) => r.path === "/printers/status").length;
        await page.click("#btn-save");
        await msg(page).getByText("Đã lưu.").waitFor();
        await waitUntil(() => requests.filter((r) => r.path === "/printers/status").length > before, "the states after the save");
      }
      for (const [slot, [state, text, full, colour]] of Object.entries(expected)) {
        await badge(page, slot).getByText(full, { exact: true }).waitFor();
        assert.equal(await badge(page, slot).getAttribute("data-state"), state, slot);
        assert.equal(await badgeText(page, slot), text, slot);
        const reasons = answers[round][slot].reasons;
        assert.equal(await badge(page, slot).locator(".dot").getAttribute("title"), reasons.length ? reasons.join(", ") : text, slot);
        if (colour) assert.equal(await badge(page, slot).locator(".pstatus-reasons").evaluate((e) => getComputedStyle(e).color), colour, slot);
      }
      if (round === 0) {
        assert.equal(await badge(page, "complete").locator(".dot").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(138, 148, 163)");
        await page.screenshot({ path: path.join(ARTIFACTS, "page-status-conditions.png") });
      }
    }
    await page.close();
  });
});
