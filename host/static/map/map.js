// The cadastre map: five layers of /gis drawn with MapLibre GL JS.
//
// Start-up: the layer list (GET gis/layers/) names the layers and their
// minimum zooms; each layer's centroid answer (GET gis/{layer}/) gives its
// extent, which centres the map and bounds the sources. Tiles come from one
// composite source (gis/lgas,districts,.../{z}/{x}/{y}.pbf: one request per
// tile position for all five layers) where the app serves composite tiles,
// else from one source per layer, built from the layer's TileJSON document
// (gis/{layer}/tilejson.json) where the app's OpenAPI document lists that
// route and it answers 200, else from the XYZ template of the layer list.
// ?tiles=layers or ?tiles=composite chooses instead of asking the app.
//
// The XYZ route allows 40 requests a second per client address and MapLibre
// does not retry a 429, so every tile request goes through one client-side
// budget (TILE_BUDGET) under that limit; an answer 429 all the same is
// retried after its Retry-After.
//
// What the page says besides the drawing: the legend names the layers that
// the zoom's feature cap thins in the view (map/view-counts), plot numbers
// are drawn from zoom 17 (glyphs of static/vendor/glyphs, built at install),
// the search box finds a plot by number (map/plot/{plot_no}), flies there
// and opens its popup, and the attribution names the data and the renderer.
"use strict";

(function () {
  const params = new URLSearchParams(location.search);
  // The app's base URL: the page's own directory, or ?api= for a page served elsewhere.
  const API = new URL(params.get("api") || ".", location.href).href.replace(/\/?$/, "/");
  // Joined as text, not through URL(), which would escape the braces of a tile template.
  const api = (path) => API + path.replace(/^\//, "");

  const TILE_BUDGET = { perSecond: 30, inFlight: 6, retries: 3 };
  const SOURCE_MAXZOOM = 16;   // tiles from z16 on are unsimplified: deeper views overzoom them
  const INITIAL_MAXZOOM = 17;
  const LABEL_MINZOOM = 17;    // plot numbers from here on
  const SEARCH_MAXZOOM = 18;   // a found plot is shown at most this close
  const LABEL_FONT = "DejaVu Sans";
  const ATTRIBUTION = "Cadastre: kavu land administration";
  const RENDERER = '<a href="https://maplibre.org/" target="_blank" rel="noopener">MapLibre</a>';

  // Drawing order, bottom to top, and the look of each layer (the legend shows the same colours).
  const STYLE = {
    lgas:      { kind: "area",  fill: "#b9a6dd", opacity: 0.12, line: "#5e3c99", width: 2.2, label: "Local government areas" },
    districts: { kind: "area",  fill: "#9cc7dd", opacity: 0.12, line: "#2b6d8f", width: 1.6, label: "Districts" },
    cadzones:  { kind: "area",  fill: "#c5dca0", opacity: 0.16, line: "#557a1f", width: 1.2, label: "Cadastral zones", dash: [3, 2] },
    plots:     { kind: "area",  fill: "#f3cf8f", opacity: 0.55, line: "#9a4a1c", width: 0.8, label: "Plots" },
    beacons:   { kind: "point", fill: "#c0392b", line: "#ffffff", radius: 3.5, label: "Beacons" },
  };
  const HOVER = "#ff7f00";
  // Attributes shown in a plot's popup, in this order (the tile carries them without SQL quotes).
  const POPUP_FIELDS = {
    plots: ["PLOT_NO", "STATUS", "AREA_SYSTEM", "GENERAL_LU", "DETAIL_LU", "CADZONE", "file_no", "ID"],
    beacons: ["BEACON_NO", "STATUS", "REMARK", "ID"],
  };

  const statusEl = document.getElementById("status");
  const groupDigits = (n) => Math.round(n).toLocaleString("en");
  function say(text, isError) {
    statusEl.textContent = text;
    statusEl.classList.toggle("error", !!isError);
  }

  // ---- tile requests under one budget -----------------------------------------------------
  const budget = { sentAt: [], inFlight: 0, waiting: [], timer: null };

  function pump() {
    budget.timer = null;
    const now = performance.now();
    while (budget.sentAt.length && now - budget.sentAt[0] >= 1000) budget.sentAt.shift();
    while (budget.waiting.length && budget.inFlight < TILE_BUDGET.inFlight &&
           budget.sentAt.length < TILE_BUDGET.perSecond) {
      const job = budget.waiting.shift();
      if (job.signal && job.signal.aborted) { job.reject(new DOMException("aborted", "AbortError")); continue; }
      budget.sentAt.push(performance.now());
      budget.inFlight++;
      job.start().then(job.resolve, job.reject).finally(() => { budget.inFlight--; pump(); });
    }
    if (budget.waiting.length && budget.sentAt.length >= TILE_BUDGET.perSecond && !budget.timer) {
      budget.timer = setTimeout(pump, 1000 - (performance.now() - budget.sentAt[0]) + 2);
    }
  }

  function budgeted(start, signal) {
    return new Promise((resolve, reject) => {
      budget.waiting.push({ start, resolve, reject, signal });
      pump();
    });
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function fetchTile(url, signal) {
    for (let attempt = 0; ; attempt++) {
      const r = await budgeted(() => fetch(url, { signal }), signal);
      if (r.status === 429 && attempt < TILE_BUDGET.retries) {
        await sleep(1000 * (parseFloat(r.headers.get("Retry-After")) || 1));
        continue;
      }
      return r;
    }
  }

  const PROTOCOL = "kavu-tiles";
  maplibregl.addProtocol(PROTOCOL, async (request, abortController) => {
    const url = request.url.slice(PROTOCOL.length + 3);
    const r = await fetchTile(url, abortController.signal);
    if (r.status === 204) return { data: new ArrayBuffer(0) };
    if (!r.ok) throw new Error("tile " + url + " answered " + r.status);
    return { data: await r.arrayBuffer() };
  });
  const throughBudget = (template) => PROTOCOL + "://" + template;

  // ---- what the app says about its layers ---------------------------------------------------
  async function getJSON(url) {
    const r = await fetch(url, { headers: { Accept: "application/json" } });
    if (!r.ok) throw new Error(url + " answered " + r.status);
    return r.json();
  }

  async function optionalJSON(url) {
    try { return await getJSON(url); } catch (e) { return null; }
  }

  function mercatorToLonLat(x, y) {
    const R = 6378137;
    return [x / R * 180 / Math.PI, (2 * Math.atan(Math.exp(y / R)) - Math.PI / 2) * 180 / Math.PI];
  }

  // WGS84 bounds [w, s, e, n] of a centroid answer's extent, widened by a twentieth on each side
  // (the extent is the database's estimate).
  function extentBounds(info) {
    const e = info && info.data && info.data.extent_web_mercator;
    if (!e) return null;
    const padX = (e.maxx - e.minx) / 20, padY = (e.maxy - e.miny) / 20;
    const sw = mercatorToLonLat(e.minx - padX, e.miny - padY);
    const ne = mercatorToLonLat(e.maxx + padX, e.maxy + padY);
    return [sw[0], sw[1], ne[0], ne[1]];
  }

  function union(boxes) {
    const b = boxes.filter(Boolean);
    if (!b.length) return null;
    return [Math.min(...b.map((x) => x[0])), Math.min(...b.map((x) => x[1])),
            Math.max(...b.map((x) => x[2])), Math.max(...b.map((x) => x[3]))];
  }

  async function servesComposite(names) {
    // Zoom 1 lies below every layer's minimum zoom: a composite route answers 204 without a
    // query; an app without one answers 404 (one console line, on such an app only).
    try {
      const r = await fetchTile(api("gis/" + names.join(",") + "/1/0/0.pbf"));
      return r.status === 200 || r.status === 204;
    } catch (e) {
      return false;
    }
  }

  async function servesTileJSON() {
    const doc = await optionalJSON(api("openapi.json"));
    return !!doc && Object.keys(doc.paths || {}).some((p) => /^\/gis\/\{[^}]+\}\/tilejson\.json$/.test(p));
  }

  async function layerSource(layer, bounds, withTileJSON) {
    const tj = withTileJSON ? await optionalJSON(api("gis/" + layer.name + "/tilejson.json")) : null;
    const fromTileJSON = tj && Array.isArray(tj.tiles) && tj.tiles.length;
    const source = {
      type: "vector",
      tiles: [throughBudget(fromTileJSON ? tj.tiles[0] : api(layer.endpoints.xyz))],
      minzoom: fromTileJSON && tj.minzoom != null ? tj.minzoom : layer.min_zoom,
      maxzoom: Math.min(SOURCE_MAXZOOM, fromTileJSON && tj.maxzoom != null ? tj.maxzoom : SOURCE_MAXZOOM),
      promoteId: "feature_id",
      attribution: (fromTileJSON && tj.attribution) || ATTRIBUTION,
    };
    const b = (fromTileJSON && tj.bounds) || bounds;
    if (b) source.bounds = b;
    return source;
  }

  // ---- style ----------------------------------------------------------------------------------
  function styleLayers(name, sourceId, minzoom) {
    const s = STYLE[name];
    const common = { source: sourceId, "source-layer": name, minzoom: minzoom };
    const hovered = ["boolean", ["feature-state", "hover"], false];
    if (s.kind === "point") {
      // small where the beacons are dense on screen, full size from zoom 17
      const radius = (r) => ["case", hovered, r * 1.8, r];
      return [{ ...common, id: name, type: "circle", paint: {
        "circle-color": ["case", hovered, HOVER, s.fill],
        "circle-radius": ["interpolate", ["linear"], ["zoom"],
                          12, radius(s.radius * 0.35), 17, radius(s.radius), 20, radius(s.radius * 1.6)],
        "circle-stroke-color": s.line, "circle-stroke-width": 1 } }];
    }
    const outline = { "line-color": ["case", hovered, HOVER, s.line],
                      "line-width": ["case", hovered, s.width * 2.5, s.width] };
    if (s.dash) outline["line-dasharray"] = s.dash;
    const labels = name !== "plots" ? [] : [{
      id: "plot-labels", type: "symbol", source: sourceId, "source-layer": name,
      minzoom: Math.max(minzoom, LABEL_MINZOOM),
      layout: { "text-field": ["to-string", ["get", "PLOT_NO"]], "text-font": [LABEL_FONT], "text-size": 12,
                "text-padding": 1 },
      paint: { "text-color": "#4a2408", "text-halo-color": "rgba(255, 255, 255, 0.9)", "text-halo-width": 1.2 } }];
    return [
      { ...common, id: name, type: "fill", paint: {
        "fill-color": ["case", hovered, HOVER, s.fill],
        "fill-opacity": ["case", hovered, Math.min(1, s.opacity + 0.3), s.opacity] } },
      { ...common, id: name + "-outline", type: "line", paint: outline },
    ].concat(labels);
  }

  const styleIdsOf = (name) => (STYLE[name].kind === "point" ? [name] :
                                name === "plots" ? [name, name + "-outline", "plot-labels"] : [name, name + "-outline"]);

  // ---- the panel: switcher and legend in one -------------------------------------------------
  function buildPanel(map, layers) {
    const list = document.getElementById("layer-list");
    for (const layer of layers.slice().reverse()) {   // top layer first, as drawn
      const s = STYLE[layer.name];
      const li = document.createElement("li");
      li.dataset.layer = layer.name;
      li.dataset.minZoom = layer.min_zoom;
      li.innerHTML = '<label><input type="checkbox" checked> <span class="swatch"></span> <span class="name"></span></label>' +
                     '<span class="zoom"></span><span class="thinned"></span>';
      const swatch = li.querySelector(".swatch");
      swatch.classList.toggle("circle", s.kind === "point");
      swatch.style.background = s.fill;
      swatch.style.borderColor = s.line;
      li.querySelector(".name").textContent = s.label;
      li.querySelector(".zoom").textContent = "z " + layer.min_zoom + "+";
      li.querySelector("input").addEventListener("change", (ev) => {
        for (const id of styleIdsOf(layer.name)) {
          map.setLayoutProperty(id, "visibility", ev.target.checked ? "visible" : "none");
        }
      });
      list.appendChild(li);
    }
    const mark = () => {
      for (const li of list.children) {
        li.classList.toggle("out-of-range", map.getZoom() < Number(li.dataset.minZoom));
      }
    };
    map.on("zoomend", mark);
    mark();
  }

  // ---- the legend's thinning notice ---------------------------------------------------------
  // Asked again when the map has stopped moving; an answer to an older view is dropped. A
  // composite tile takes a smaller share of the dense layers at some zooms: the app counts
  // against the caps of the source the page draws.
  function watchThinning(map, composite) {
    let asked = 0, timer = null;
    const list = document.getElementById("layer-list");
    async function ask() {
      const seq = ++asked;
      const b = map.getBounds();
      const z = Math.min(Math.floor(map.getZoom()), SOURCE_MAXZOOM);
      const q = "z=" + z + "&west=" + b.getWest() + "&south=" + b.getSouth() + "&east=" + b.getEast() +
                "&north=" + b.getNorth() + (composite ? "&source=composite" : "");
      const answer = await optionalJSON(api("map/view-counts?" + q));
      if (seq !== asked) return;
      const layers = (answer && answer.data && answer.data.layers) || {};
      for (const li of list.children) {
        const c = layers[li.dataset.layer];
        const el = li.querySelector(".thinned");
        el.textContent = c && c.thinned_tiles > 0 ?
          "showing the largest " + groupDigits(c.shown) + " of " + (c.estimated ? "about " : "") +
          groupDigits(c.in_tiles) + "; zoom in for all" : "";
        li.classList.toggle("is-thinned", !!(c && c.thinned_tiles > 0));
      }
      list.dataset.thinningZoom = answer && answer.data ? answer.data.zoom : "";
      list.dispatchEvent(new Event("thinning"));
    }
    map.on("moveend", () => { clearTimeout(timer); timer = setTimeout(ask, 250); });
    return ask();
  }

  // ---- hover, popups, plans -------------------------------------------------------------------
  function escapeHtml(v) {
    return String(v).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
  }

  function enableHover(map, layerIds) {
    let current = null;
    const clear = () => {
      if (current) map.setFeatureState(current, { hover: false });
      current = null;
    };
    for (const id of layerIds) {
      map.on("mousemove", id, (e) => {
        const f = e.features && e.features[0];
        if (!f || f.id == null) return;
        if (current && current.id === f.id && current.sourceLayer === f.sourceLayer) return;
        clear();
        current = { source: f.source, sourceLayer: f.sourceLayer, id: f.id };
        map.setFeatureState(current, { hover: true });
        map.getCanvas().style.cursor = "pointer";
      });
      map.on("mouseleave", id, () => { clear(); map.getCanvas().style.cursor = ""; });
    }
  }

  function showPlan(plotNo) {
    const panel = document.getElementById("plan-panel");
    const img = document.getElementById("plan-image");
    const status = document.getElementById("plan-status");
    document.getElementById("plan-title").textContent = "Survey plan of plot " + plotNo;
    document.getElementById("plan-open").href = planUrl(plotNo);
    setPlanFit(false);   // a plan opens at its full size
    status.textContent = "Drawing the plan…";
    img.removeAttribute("src");
    img.alt = "Survey plan of plot " + plotNo;
    panel.hidden = false;
    img.onload = () => { status.textContent = ""; };
    img.onerror = () => { status.textContent = "The plan could not be drawn."; };
    img.src = planUrl(plotNo);
  }

  const planUrl = (plotNo) => api("plans/" + encodeURIComponent(plotNo) + "?format=png");
  const sheetUrl = (plotNo, ext) => api("plans/" + encodeURIComponent(plotNo) + ext);

  function popupHtml(feature) {
    const fields = POPUP_FIELDS[feature.sourceLayer];
    const p = feature.properties;
    const title = feature.sourceLayer === "plots" ? "Plot " + p.PLOT_NO : "Beacon " + p.BEACON_NO;
    const rows = fields.filter((k) => p[k] != null && p[k] !== "")
      .map((k) => "<tr><th>" + escapeHtml(k) + "</th><td>" + escapeHtml(p[k]) + "</td></tr>").join("");
    let html = "<h3>" + escapeHtml(title) + "</h3><table>" + rows + "</table>";
    if (feature.sourceLayer === "plots") {
      html += '<a class="plan-link" href="' + escapeHtml(planUrl(p.PLOT_NO)) + '" target="_blank" data-plot="' +
              escapeHtml(p.PLOT_NO) + '">Survey plan</a>';
      html += '<p class="sheet-links">Print sheet: <a class="sheet-link" href="' +
              escapeHtml(sheetUrl(p.PLOT_NO, ".pdf")) + '" target="_blank" rel="noopener">PDF</a> · ' +
              '<a class="sheet-link" href="' + escapeHtml(sheetUrl(p.PLOT_NO, ".sheet.png")) +
              '" target="_blank" rel="noopener">PNG</a></p>';
    }
    return html;
  }

  function setPlanFit(fit) {
    const button = document.getElementById("plan-fit");
    document.getElementById("plan-panel").classList.toggle("fit", fit);
    button.setAttribute("aria-pressed", String(fit));
    button.textContent = fit ? "Full size" : "Fit to panel";
  }

  // The panel is anchored on the right: dragging its left edge to the left widens it.
  function enablePlanPanel() {
    const panel = document.getElementById("plan-panel");
    const handle = document.getElementById("plan-resize");
    handle.addEventListener("pointerdown", (down) => {
      down.preventDefault();
      handle.setPointerCapture(down.pointerId);
      const startX = down.clientX, startWidth = panel.getBoundingClientRect().width;
      const move = (e) => { panel.style.width = Math.max(260, startWidth + startX - e.clientX) + "px"; };
      const up = () => { handle.removeEventListener("pointermove", move); handle.removeEventListener("pointerup", up); };
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
    });
    document.getElementById("plan-fit").addEventListener("click", () => setPlanFit(!panel.classList.contains("fit")));
    document.getElementById("plan-image").addEventListener("dblclick", () => setPlanFit(!panel.classList.contains("fit")));
    document.getElementById("plan-close").addEventListener("click", () => { panel.hidden = true; });
  }

  let popup = null;
  function openPopup(map, feature, lngLat) {
    if (popup) popup.remove();
    popup = new maplibregl.Popup({ maxWidth: "320px" }).setLngLat(lngLat).setHTML(popupHtml(feature)).addTo(map);
    const link = popup.getElement().querySelector("a.plan-link");
    if (link) {
      link.addEventListener("click", (ev) => { ev.preventDefault(); showPlan(link.dataset.plot); });
    }
    return popup;
  }

  function enablePopups(map) {
    map.on("click", (e) => {
      const hit = map.queryRenderedFeatures(e.point, { layers: ["beacons", "plots"].filter((id) => map.getLayer(id)) });
      if (hit.length) openPopup(map, hit[0], e.lngLat);
    });
    enablePlanPanel();
  }

  // ---- the plot search ------------------------------------------------------------------------
  function enableSearch(map) {
    const form = document.getElementById("plot-search");
    const input = document.getElementById("plot-search-input");
    const status = document.getElementById("search-status");
    const tell = (text, isError) => { status.textContent = text; status.classList.toggle("error", !!isError); };
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const plotNo = input.value.trim();
      if (!plotNo) return;
      tell("Looking for plot " + plotNo + "…");
      const r = await fetch(api("map/plot/" + encodeURIComponent(plotNo)), { headers: { Accept: "application/json" } })
        .catch(() => null);
      if (!r || r.status === 404) { tell(r ? "No plot numbered " + plotNo : "The search could not reach the app", true); return; }
      if (!r.ok) { tell("The search answered " + r.status, true); return; }
      const found = (await r.json()).data;
      const [w, s, e, n] = found.bounds;
      map.fitBounds([[w, s], [e, n]], { padding: 80, maxZoom: SEARCH_MAXZOOM, duration: 1200 });
      await new Promise((resolve) => map.once("moveend", resolve));
      await new Promise((resolve) => map.once("idle", resolve));
      const drawn = map.queryRenderedFeatures({ layers: ["plots"], filter: ["==", ["to-string", ["get", "PLOT_NO"]], found.plot_no] });
      const feature = drawn[0] || { sourceLayer: "plots", properties: { PLOT_NO: found.plot_no } };
      openPopup(map, feature, found.point);
      tell("Plot " + found.plot_no);
    });
  }

  // ---- start ----------------------------------------------------------------------------------
  async function start() {
    const listed = (await getJSON(api("gis/layers/"))).data.layers;
    const names = Object.keys(STYLE).filter((n) => listed[n]);
    const layers = names.map((n) => listed[n]);
    const infos = await Promise.all(names.map((n) => optionalJSON(api("gis/" + n + "/"))));
    const boundsOf = {};
    names.forEach((n, i) => { boundsOf[n] = extentBounds(infos[i]); });

    const sources = {};
    const styleLayerList = [{ id: "background", type: "background", paint: { "background-color": "#f2efe9" } }];
    const choice = params.get("tiles");
    const composite = choice === "composite" || (choice !== "layers" && await servesComposite(names));
    const withTileJSON = !composite && await servesTileJSON();
    if (composite) {
      sources.cadastre = {
        type: "vector",
        tiles: [throughBudget(api("gis/" + names.join(",") + "/{z}/{x}/{y}.pbf"))],
        minzoom: Math.min(...layers.map((l) => l.min_zoom)), maxzoom: SOURCE_MAXZOOM, promoteId: "feature_id",
        attribution: ATTRIBUTION,
      };
      const all = union(Object.values(boundsOf));
      if (all) sources.cadastre.bounds = all;
    }
    for (const layer of layers) {
      const sourceId = composite ? "cadastre" : layer.name;
      if (!composite) sources[sourceId] = await layerSource(layer, boundsOf[layer.name], withTileJSON);
      styleLayerList.push(...styleLayers(layer.name, sourceId, layer.min_zoom));
    }

    // Centre on the plots (the layer a user looks for), else on whatever layer has an extent.
    const centreInfo = infos[names.indexOf("plots")] || infos.find(Boolean);
    const c = centreInfo && centreInfo.data.centroid_wgs84;
    const placedByUrl = !!location.hash;   // a #zoom/lat/lon of the address wins
    const map = new maplibregl.Map({
      container: "map",
      style: { version: 8, sources: sources, layers: styleLayerList,
               glyphs: api("static/vendor/glyphs/{fontstack}/{range}.pbf") },
      center: c ? [c.longitude, c.latitude] : [0, 0],
      zoom: c ? 14 : 2,
      hash: true,
      attributionControl: { compact: false, customAttribution: RENDERER },
    });
    window.kavuMap = map;
    map.addControl(new maplibregl.NavigationControl(), "bottom-right");
    map.addControl(new maplibregl.ScaleControl({ unit: "metric" }), "bottom-left");
    const plotBounds = boundsOf.plots || union(Object.values(boundsOf));
    if (!placedByUrl && plotBounds) {
      map.fitBounds([[plotBounds[0], plotBounds[1]], [plotBounds[2], plotBounds[3]]],
                    { padding: 40, maxZoom: INITIAL_MAXZOOM, animate: false });
    }
    buildPanel(map, layers);
    enableHover(map, ["plots", "beacons"]);
    enablePopups(map);
    enableSearch(map);
    map.on("error", (e) => say("Map error: " + (e.error && e.error.message || e), true));
    await new Promise((resolve) => map.once("load", resolve));
    window.kavuThinning = watchThinning(map, composite);
    say(names.length + " layers, " + (composite ? "one composite source" :
        withTileJSON ? "a source per layer from its TileJSON" : "a source per layer"));
    return map;
  }

  window.kavuMapReady = start().catch((e) => {
    const elsewhere = new URL(API).origin !== location.origin;
    say("The map could not start: " + e.message +
        (elsewhere ? " (does the app list " + location.origin + " in CORS_ORIGINS?)" : ""), true);
    throw e;
  });
})();
