// Drives the map page in headless Chromium (Debian's package) with puppeteer-core and prints one
// JSON report on standard output: what the console said, every answer's status, what the map drew
// at each step, and the screenshots it took. tests/python/test_map_page.py runs it and judges.
//
//   node tests/browser/map_driver.mjs '{"url": ..., "chromium": ..., "screens": DIR, "prefix": ..., "full": true}'
//
// With "full" false only the loading steps run (a page that must render, or must fail to).
// With "selector" instead of a map walk: load the page, wait for that element, take one
// screenshot (the API docs). With "views" (a list of zooms) and "viewport" [w, h]: a cold look at
// each zoom over the middle of the data with the area layers off, timed from the jump to the
// settled map, with the legend's thinning notices, the share of painted pixels in each cell of a
// screen grid over the data, and the 429s and console errors of that view.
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
  defaultViewport: { width: (cfg.viewport || [1920])[0], height: (cfg.viewport || [0, 1080])[1] },
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
         "--ignore-gpu-blocklist", "--window-size=" + (cfg.viewport || [1920, 1080]).join(","),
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
  await (cfg.selector ? showPage(page) : cfg.views ? lookAtViews(page) : walkMap(page));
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

// The legend's notices once the page has asked about the view it shows now.
async function thinningNotices(page) {
  if (!(await page.$("#layer-list .thinned"))) return {};   // a page without the notice
  await page.evaluate(() => new Promise((resolve) => {
    const list = document.getElementById("layer-list");
    const z = String(Math.min(Math.floor(window.kavuMap.getZoom()), 16));
    if (list.dataset.thinningZoom === z && !window.kavuMap.isMoving()) return resolve();
    const timer = setTimeout(resolve, 15000);
    const check = () => {
      if (list.dataset.thinningZoom === z) { clearTimeout(timer); list.removeEventListener("thinning", check); resolve(); }
    };
    list.addEventListener("thinning", check);
  }));
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#layer-list li")].map(
    (li) => [li.dataset.layer, li.querySelector(".thinned").textContent])));
}

// Share of painted pixels in each cell of a grid over the screen box `box`: pixels whose colour
// differs from the background by more than `ink` (sum over the channels; 120 leaves out the pale
// fill of the plots and counts their outlines and the beacons). Cells under the panel or the map's
// controls are left out (null).
async function paintedShares(page, file, box, cell, ink) {
  const png = (await import("node:fs")).readFileSync(file).toString("base64");
  return page.evaluate(async (data, b, size, ink) => {
    const covered = [...document.querySelectorAll("#layers, #plan-panel, .maplibregl-ctrl")]
      .filter((el) => el.offsetParent !== null).map((el) => el.getBoundingClientRect());
    const hidden = (x, y) => covered.some((r) => x < r.right && x + size > r.left && y < r.bottom && y + size > r.top);
    const img = new Image();
    img.src = "data:image/png;base64," + data;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width; c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const shares = [];
    for (let y = b[1]; y + size <= b[3]; y += size) {
      const row = [];
      for (let x = b[0]; x + size <= b[2]; x += size) {
        if (hidden(x, y)) { row.push(null); continue; }
        const px = g.getImageData(x, y, size, size).data;
        let painted = 0;
        for (let i = 0; i < px.length; i += 4) {   // background #f2efe9
          if (Math.abs(px[i] - 0xf2) + Math.abs(px[i + 1] - 0xef) + Math.abs(px[i + 2] - 0xe9) > ink) painted++;
        }
        row.push(painted / (size * size));
      }
      shares.push(row);
    }
    return shares;
  }, png, box, cell, ink);
}

// Each view is a fresh load of the page at its address (#zoom/lat/lon), with the browser's cache
// off: the time is what a user waits for that view, from the navigation to the settled map.
async function lookAtViews(page) {
  await page.setCacheEnabled(false);
  report.steps.views = [];
  for (const z of cfg.views) {
    const answersBefore = report.answers.length, consoleBefore = report.console.length;
    await page.goto("about:blank");   // else a new #zoom/lat/lon only moves the map of the page loaded
    const started = Date.now();
    await page.goto(cfg.url + "#" + z + "/" + cfg.center[1] + "/" + cfg.center[0], { waitUntil: "load" });
    report.steps.ready = await page.evaluate(() => window.kavuMapReady.then(() => true, (e) => String(e)));
    if (report.steps.ready !== true) return;
    await idle(page);
    const settle_s = (Date.now() - started) / 1000;
    const notices = await thinningNotices(page);
    for (const layer of ["lgas", "districts", "cadzones"]) {   // the texture of plots and beacons alone
      await page.click('#layer-list li[data-layer="' + layer + '"] input');
    }
    await idle(page);
    const file = path.join(cfg.screens, cfg.prefix + "z" + z + ".png");
    await page.screenshot({ path: file });
    report.screens.push(file);
    // The data's box on screen, less a cell at each side (edges of the data are not texture).
    const box = await page.evaluate((e, cell) => {
      const map = window.kavuMap;
      const a = map.project([e[0], e[1]]), b = map.project([e[2], e[3]]);
      const w = map.getCanvas().clientWidth, h = map.getCanvas().clientHeight;
      return [Math.max(0, Math.min(a.x, b.x) + cell), Math.max(0, Math.min(a.y, b.y) + cell),
              Math.min(w, Math.max(a.x, b.x) - cell), Math.min(h, Math.max(a.y, b.y) - cell)].map(Math.round);
    }, cfg.extent, cfg.cell);
    const answers = report.answers.slice(answersBefore);
    report.steps.views.push({
      zoom: z, settle_s, notices, box,
      shares: await paintedShares(page, file, box, cfg.cell, cfg.ink || 120),
      tiles: answers.filter((a) => a.url.endsWith(".pbf")).length,
      too_many: answers.filter((a) => a.status === 429).length,
      console_errors: report.console.slice(consoleBefore).filter((m) => m.type === "error").length,
    });
  }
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

    report.steps.notices_z17 = await thinningNotices(page);
    // Plot numbers from zoom 17: at zoom 18 every plot in view is labelled.
    await page.evaluate((c) => window.kavuMap.jumpTo({ center: c, zoom: 18 }), centre);
    await idle(page);
    report.steps.labels_z18 = await page.evaluate(() => {
      const map = window.kavuMap;
      const labels = map.queryRenderedFeatures({ layers: ["plot-labels"] });
      return { labels: labels.length, texts: labels.slice(0, 5).map((f) => String(f.properties.PLOT_NO)),
               plots: new Set(map.queryRenderedFeatures({ layers: ["plots"] }).map((f) => f.id)).size };
    });
    await screenshot(page, "labels-z18");
    report.steps.labels_z16 = await page.evaluate((c) => new Promise((resolve) => {
      const map = window.kavuMap;
      map.jumpTo({ center: c, zoom: 16 });
      map.once("idle", () => resolve(map.queryRenderedFeatures({ layers: ["plot-labels"] }).length));
    }), centre);
    report.steps.attribution = await page.$eval(".maplibregl-ctrl-attrib", (el) => el.innerText);

    // The search: a plot far from the view, then a number no plot has.
    if (cfg.search) {
      const answersBefore = report.answers.length;
      await page.click("#plot-search-input", { clickCount: 3 });
      await page.type("#plot-search-input", cfg.search);
      await page.keyboard.press("Enter");
      await page.waitForFunction((no) => {
        const p = document.querySelector(".maplibregl-popup");
        return p && p.innerText.startsWith("Plot " + no + "\n");
      }, { timeout: 60000 }, cfg.search);
      report.steps.search = await page.evaluate((no) => {
        const map = window.kavuMap;
        const el = document.querySelector(".maplibregl-popup");
        const at = map.project(map.getCenter());
        const under = map.queryRenderedFeatures([at.x, at.y], { layers: ["plots"] }).map((f) => String(f.properties.PLOT_NO));
        return { zoom: map.getZoom(), centre: map.getCenter().toArray(), popup: el.innerText,
                 status: document.getElementById("search-status").textContent, plot_at_centre: under,
                 has_plan_link: !!el.querySelector("a.plan-link"), label_drawn: map.queryRenderedFeatures(
                   { layers: ["plot-labels"], filter: ["==", ["to-string", ["get", "PLOT_NO"]], no] }).length };
      }, cfg.search);
      report.steps.search.lookups = report.answers.slice(answersBefore).filter((a) => a.url.includes("/map/plot/"))
        .map((a) => a.status);
      await screenshot(page, "search");
      await page.click("#plot-search-input", { clickCount: 3 });
      await page.type("#plot-search-input", "no-such-plot");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.getElementById("search-status").classList.contains("error"));
      report.steps.search_missing = await page.$eval("#search-status", (el) => el.textContent);
      await page.evaluate((c) => window.kavuMap.jumpTo({ center: c, zoom: 17 }), centre);
      await idle(page);
      await page.evaluate(() => document.querySelectorAll(".maplibregl-popup").forEach((p) => p.remove()));
    }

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
      const planSizes = () => page.$eval("#plan-image", (img) => ({
        width: img.naturalWidth, height: img.naturalHeight, src: img.src, shown_width: img.clientWidth,
        panel_width: document.getElementById("plan-panel").getBoundingClientRect().width,
        panel_hidden: document.getElementById("plan-panel").hidden }));
      report.steps.plan = await planSizes();
      await screenshot(page, "plan");
      await page.click("#plan-fit");
      report.steps.plan_fitted = await planSizes();
      // Drag the panel's left edge 300 px to the left.
      const edge = await page.$eval("#plan-resize", (el) => { const r = el.getBoundingClientRect(); return [r.x + 3, r.y + r.height / 2]; });
      await page.mouse.move(edge[0], edge[1]);
      await page.mouse.down();
      await page.mouse.move(edge[0] - 150, edge[1], { steps: 5 });
      await page.mouse.move(edge[0] - 300, edge[1], { steps: 5 });
      await page.mouse.up();
      report.steps.plan_widened = await planSizes();
      await screenshot(page, "plan-fitted-wider");
    }
  }
}
