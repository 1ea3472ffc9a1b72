// The console's own map page. It offers the five functions the base map view calls:
// clearMarkPos, initialize, markSelectPoint(lng, lat, name), markCircle(lng, lat, radius) and
// finishMarkPos. Without a tile address it draws the stations on a plain longitude/latitude
// grid with a scale; with one (map.ini, [MAP] TILES=https://host/{z}/{x}/{y}.png) it draws them
// on map tiles in the Web Mercator projection. Names are drawn as text only. Both are WGS-84
// maps: the page declares it, and the console sends it WGS-84 positions.
"use strict";

window.ntripMarkerDatum = "WGS-84";

const markers = []; // {lng, lat, name}, as the view sent them (texts) and parsed
const circles = []; // {lng, lat, radius}
let tiles = "";
let view = null;    // {west, east, south, north} in degrees (grid) or zoom + origin (tiles)

window.ntripMarkers = markers;
window.ntripCircles = circles;

fetch("/api/mapconfig", { credentials: "same-origin" })
  .then((r) => (r.ok ? r.json() : {}))
  .then((c) => { tiles = c.tiles || ""; draw(); })
  .catch(() => {});

window.clearMarkPos = function () {
  markers.length = 0;
  circles.length = 0;
  draw();
};

window.initialize = function () {
  view = null;
  draw();
};

window.markSelectPoint = function (lng, lat, name) {
  markers.push({ lngText: String(lng), latText: String(lat), lng: Number(lng), lat: Number(lat), name: String(name) });
};

window.markCircle = function (lng, lat, radius) {
  circles.push({ lng: Number(lng), lat: Number(lat), radius: Number(radius) });
};

window.finishMarkPos = function () {
  fitView();
  draw();
  const items = markers.map((m) => {
    const li = document.createElement("li");
    li.textContent = m.name + "  " + m.lngText + ", " + m.latText;
    return li;
  });
  document.getElementById("stations").replaceChildren(...items);
};

function fitView() {
  const pts = markers.filter((m) => Number.isFinite(m.lng) && Number.isFinite(m.lat));
  if (!pts.length) { view = null; return; }
  let west = Math.min(...pts.map((m) => m.lng)), east = Math.max(...pts.map((m) => m.lng));
  let south = Math.min(...pts.map((m) => m.lat)), north = Math.max(...pts.map((m) => m.lat));
  const pad = Math.max(0.2, (east - west) * 0.15, (north - south) * 0.15);
  view = { west: west - pad, east: east + pad, south: Math.max(-85, south - pad), north: Math.min(85, north + pad) };
}

// Web Mercator in tile units at zoom z.
function mercX(lng, z) { return ((lng + 180) / 360) * 2 ** z; }
function mercY(lat, z) {
  const r = (lat * Math.PI) / 180;
  return ((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * 2 ** z;
}

function draw() {
  const canvas = document.getElementById("map");
  const w = (canvas.width = canvas.clientWidth || 600);
  const h = (canvas.height = canvas.clientHeight || 400);
  const g = canvas.getContext("2d");
  g.fillStyle = "#f4f7fb";
  g.fillRect(0, 0, w, h);
  const v = view || { west: 70, east: 140, south: 0, north: 56 };
  let project;
  let metresPerPixel;
  if (tiles) {
    // The zoom at which the view fits, then the tiles that cover it.
    let z = 1;
    while (z < 18 && (mercX(v.east, z + 1) - mercX(v.west, z + 1)) * 256 <= w &&
           (mercY(v.south, z + 1) - mercY(v.north, z + 1)) * 256 <= h) z++;
    const cx = (mercX(v.west, z) + mercX(v.east, z)) / 2, cy = (mercY(v.north, z) + mercY(v.south, z)) / 2;
    const x0 = cx - w / 512, y0 = cy - h / 512;
    project = (lng, lat) => [(mercX(lng, z) - x0) * 256, (mercY(lat, z) - y0) * 256];
    const n = 2 ** z;
    for (let tx = Math.floor(x0); tx < x0 + w / 256; tx++) {
      for (let ty = Math.max(0, Math.floor(y0)); ty < Math.min(n, y0 + h / 256); ty++) {
        const img = new Image();
        const px = (tx - x0) * 256, py = (ty - y0) * 256;
        img.onload = () => { g.drawImage(img, px, py, 256, 256); overlay(g, project, metresPerPixel, w, h); };
        img.src = tiles.replace("{z}", z).replace("{x}", ((tx % n) + n) % n).replace("{y}", ty);
      }
    }
    const midLat = (v.north + v.south) / 2;
    metresPerPixel = (40075016 * Math.cos((midLat * Math.PI) / 180)) / (256 * n);
  } else {
    // A plain longitude/latitude grid, degrees of longitude shortened by the cosine of the
    // middle latitude so that distances look right.
    const midLat = (v.north + v.south) / 2;
    const k = Math.cos((midLat * Math.PI) / 180);
    const scale = Math.min(w / ((v.east - v.west) * k), h / (v.north - v.south));
    const cx = (v.west + v.east) / 2, cy = midLat;
    project = (lng, lat) => [w / 2 + (lng - cx) * k * scale, h / 2 - (lat - cy) * scale];
    metresPerPixel = 111320 / scale;
    grid(g, project, v, w, h);
  }
  overlay(g, project, metresPerPixel, w, h);
}

function grid(g, project, v, w, h) {
  const span = Math.max(v.east - v.west, v.north - v.south);
  const step = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20].find((s) => span / s <= 12) || 30;
  g.strokeStyle = "#d0d8e4";
  g.fillStyle = "#6a7a90";
  g.lineWidth = 1;
  g.font = "10px sans-serif";
  for (let lng = Math.ceil((v.west - span) / step) * step; lng <= v.east + span; lng += step) {
    const [x] = project(lng, 0);
    if (x < 0 || x > w) continue;
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke();
    g.fillText(lng.toFixed(2) + "°E", x + 2, h - 4);
  }
  for (let lat = Math.ceil((v.south - span) / step) * step; lat <= v.north + span; lat += step) {
    const [, y] = project(0, lat);
    if (y < 0 || y > h) continue;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
    g.fillText(lat.toFixed(2) + "°N", 2, y - 2);
  }
}

function overlay(g, project, metresPerPixel, w, h) {
  g.strokeStyle = "rgba(200,40,40,.8)";
  g.fillStyle = "rgba(200,40,40,.12)";
  for (const c of circles) {
    const [x, y] = project(c.lng, c.lat);
    g.beginPath();
    g.arc(x, y, Math.max(2, c.radius / metresPerPixel), 0, 2 * Math.PI);
    g.fill();
    g.stroke();
  }
  g.font = "12px sans-serif";
  for (const m of markers) {
    const [x, y] = project(m.lng, m.lat);
    g.fillStyle = "#c02020";
    g.beginPath();
    g.arc(x, y, 5, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = "#000";
    g.fillText(m.name, x + 8, y - 6);
  }
  // The scale: a bar of a round length near 100 pixels.
  const target = metresPerPixel * 100;
  const len = [10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6].find((l) => l >= target) || 5e6;
  const px = len / metresPerPixel;
  g.fillStyle = "#000";
  g.fillRect(10, h - 24, px, 3);
  g.fillText(len >= 1000 ? len / 1000 + " km" : len + " m", 10, h - 28);
}

// The page's look is set from here: its security policy allows no inline style.
function layout() {
  Object.assign(document.body.style, { margin: "0", font: '12px "Segoe UI", Tahoma, sans-serif', background: "#fff" });
  Object.assign(document.getElementById("map").style,
    { display: "block", width: "100%", height: "calc(100vh - 90px)", background: "#f4f7fb" });
  Object.assign(document.getElementById("stations").style,
    { listStyle: "none", margin: "0", padding: "4px 8px", height: "80px", overflow: "auto", borderTop: "1px solid #ccc" });
  draw();
}

window.addEventListener("resize", draw);
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", layout);
else layout();
