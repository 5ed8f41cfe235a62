// Drives the map page in headless Chromium (Debian's package) with puppeteer-core and prints one
// JSON report on standard output: what the console said, every answer's status, what the map drew
// at each step, and the screenshots it took. tests/python/test_map_page.py runs it and judges.
//
//   node tests/browser/map_driver.mjs '{"url": ..., "chromium": ..., "screens": DIR, "prefix": ..., "full": true}'
//
// With "full" false only the loading steps run (a page that must render, or must fail to).
// With "selector" instead of a map walk: load the page, wait for that element, take one
// screenshot (the API docs).
// Every host name but the loopback ones resolves to nothing, so a request to an outside host
// fails and shows up in the report.
import puppeteer from "puppeteer-core";
import path from "node:path";

const cfg = JSON.parse(process.argv[2]);
const report = { console: [], page_errors: [], failed_requests: [], answers: [], steps: {}, screens: [] };
const STEP_TIMEOUT_MS = 60000;

const browser = await puppeteer.launch({
  executablePath: cfg.chromium,
  headless: true,
  defaultViewport: { width: 1920, height: 1080 },
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
         "--ignore-gpu-blocklist", "--window-size=1920,1080",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"],
});

async function screenshot(page, name) {
  const file = path.join(cfg.screens, cfg.prefix + name + ".png");
  await page.screenshot({ path: file });
  report.screens.push(file);
}

// Resolves once the map has drawn everything it has asked for, or after IDLE_TIMEOUT_MS
// (counted in the report: a map that never settles).
const IDLE_TIMEOUT_MS = 30000;
report.idle_timeouts = 0;
async function idle(page) {
  const settled = await page.evaluate((ms) => new Promise((resolve) => {
    const map = window.kavuMap;
    const timer = setTimeout(() => resolve(false), ms);
    map.once("idle", () => { clearTimeout(timer); resolve(true); });
    map.triggerRepaint();
  }), IDLE_TIMEOUT_MS);
  if (!settled) report.idle_timeouts++;
}

const rendered = (page) => page.evaluate(() => {
  const map = window.kavuMap;
  const count = {};
  for (const id of ["plots", "beacons", "cadzones", "districts", "lgas"]) {
    count[id] = map.getLayer(id) ? map.queryRenderedFeatures({ layers: [id] }).length : null;
  }
  return { zoom: map.getZoom(), count };
});

const status = (page) => page.$eval("#status", (el) => ({ text: el.textContent, error: el.classList.contains("error") }));

// A screen point on a plot, away from beacons (a plot's inside, not its corner).
const plotPoint = (page) => page.evaluate(() => {
  const map = window.kavuMap;
  const canvas = map.getCanvas();
  const w = canvas.clientWidth, h = canvas.clientHeight;
  for (let y = h * 0.3; y < h * 0.8; y += 23) {
    for (let x = w * 0.3; x < w * 0.7; x += 23) {
      const onPlot = map.queryRenderedFeatures([x, y], { layers: ["plots"] });
      const near = map.queryRenderedFeatures([[x - 12, y - 12], [x + 12, y + 12]], { layers: ["beacons"] });
      if (onPlot.length && !near.length) return { x, y, id: onPlot[0].id, plot_no: onPlot[0].properties.PLOT_NO };
    }
  }
  return null;
});

async function toggle(page, layer) {
  await page.click('#layer-list li[data-layer="' + layer + '"] input');
  await idle(page);
  return rendered(page);
}

try {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  page.on("console", (m) => report.console.push({ type: m.type(), text: m.text(), url: (m.location() || {}).url || "" }));
  page.on("pageerror", (e) => report.page_errors.push(String(e && e.message || e)));
  page.on("requestfailed", (r) => {
    const why = r.failure() && r.failure().errorText;
    if (why !== "net::ERR_ABORTED") report.failed_requests.push({ url: r.url(), error: why });  // aborted: tiles panned away
  });
  page.on("response", (r) => report.answers.push({ url: r.url(), status: r.status() }));

  await page.goto(cfg.url, { waitUntil: "load" });
  await (cfg.selector ? showPage(page) : walkMap(page));
} catch (e) {
  report.driver_error = String(e && e.stack || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report) + "\n");

async function showPage(page) {
  await page.waitForSelector(cfg.selector);
  await page.waitForNetworkIdle({ idleTime: 500 });
  report.steps.text = await page.$eval(cfg.selector, (el) => el.innerText);
  await screenshot(page, "page");
}

async function walkMap(page) {
  report.steps.ready = await page.evaluate(() => window.kavuMapReady.then(() => true, (e) => String(e)));
  if (report.steps.ready === true) {
    await idle(page);
    report.steps.overview = await rendered(page);
  }
  report.steps.status = await status(page);
  await screenshot(page, "overview");

  if (report.steps.ready === true) {
    // Zoom 17 over the middle of the plots.
    await page.evaluate(async () => {
      const info = await (await fetch(new URL("gis/plots/", new URL(new URLSearchParams(location.search).get("api") || ".", location.href)))).json();
      const c = info.data.centroid_wgs84;
      window.kavuMap.jumpTo({ center: [c.longitude, c.latitude], zoom: 17 });
    });
    await idle(page);
    report.steps.zoom17 = await rendered(page);
    await screenshot(page, "zoom17");
  }

  if (cfg.full && report.steps.ready === true) {
    // An ordinary look around at 1920x1080: pans in four directions, out two levels and back.
    const centre = await page.evaluate(() => window.kavuMap.getCenter().toArray());
    for (const [dx, dy] of [[700, 0], [0, 450], [-700, 0], [0, -450]]) {
      await page.evaluate((a, b) => window.kavuMap.panBy([a, b], { animate: false }), dx, dy);
      await idle(page);
    }
    for (const z of [16, 15, 17]) {
      await page.evaluate((zz, c) => window.kavuMap.jumpTo({ center: c, zoom: zz }), z, centre);
      await idle(page);
    }
    report.steps.looked_around = await rendered(page);
    report.steps.below_min_zoom = {};
    for (const z of [10, 7]) {   // below the beacons' minimum zoom, then below the plots'
      await page.evaluate((zz, c) => window.kavuMap.jumpTo({ center: c, zoom: zz }), z, centre);
      await idle(page);
      report.steps.below_min_zoom[z] = await rendered(page);
    }
    await page.evaluate((c) => window.kavuMap.jumpTo({ center: c, zoom: 17 }), centre);
    await idle(page);

    report.steps.beacons_off = await toggle(page, "beacons");
    await screenshot(page, "beacons-off");
    report.steps.beacons_on = await toggle(page, "beacons");

    const at = await plotPoint(page);
    report.steps.plot_point = at;
    if (at) {
      await page.mouse.move(at.x, at.y);
      await new Promise((r) => setTimeout(r, 300));
      report.steps.hover = await page.evaluate((id) => {
        const map = window.kavuMap;
        const src = map.getLayer("plots").source;
        return map.getFeatureState({ source: src, sourceLayer: "plots", id: id });
      }, at.id);
      await screenshot(page, "hover");

      await page.mouse.click(at.x, at.y);
      await page.waitForSelector(".maplibregl-popup a.plan-link");
      report.steps.popup = await page.$eval(".maplibregl-popup", (el) => ({
        text: el.innerText, link: el.querySelector("a.plan-link").textContent,
        href: el.querySelector("a.plan-link").href,
        sheets: [...el.querySelectorAll("a.sheet-link")].map((a) => ({ text: a.textContent, href: a.href })) }));
      // The print sheet the popup links, fetched as a browser would.
      report.steps.sheet = await page.evaluate(async (href) => {
        const r = await fetch(href);
        const body = new Uint8Array(await r.arrayBuffer());
        return { status: r.status, type: r.headers.get("content-type"), head: String.fromCharCode(...body.slice(0, 5)) };
      }, report.steps.popup.sheets.length ? report.steps.popup.sheets[0].href : "about:blank");
      await page.click(".maplibregl-popup a.plan-link");
      await page.waitForFunction(() => {
        const img = document.getElementById("plan-image");
        return img.complete && img.naturalWidth > 0 || document.getElementById("plan-status").textContent.includes("could not");
      }, { timeout: 120000 });
      report.steps.plan = await page.$eval("#plan-image", (img) => ({
        width: img.naturalWidth, height: img.naturalHeight, src: img.src,
        panel_hidden: document.getElementById("plan-panel").hidden }));
      await screenshot(page, "plan");
    }
  }
}
