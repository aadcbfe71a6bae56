// The scene server's page: mirrors the server's scene (three.js, z up) and GUI panel (lil-gui),
// and reports GUI edits back over the WebSocket. The server owns all state; this page only shows it.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { LineSegments2 } from 'three/examples/jsm/lines/LineSegments2.js';
import { LineSegmentsGeometry } from 'three/examples/jsm/lines/LineSegmentsGeometry.js';
import { LineMaterial } from 'three/examples/jsm/lines/LineMaterial.js';
import GUI from 'lil-gui';

THREE.Object3D.DEFAULT_UP.set(0, 0, 1);

const viewport = document.getElementById('viewport');
const statusLine = document.getElementById('status');

const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio || 1);
renderer.setSize(window.innerWidth, window.innerHeight);
viewport.appendChild(renderer.domElement);

const scene = new THREE.Scene();
// A soft fill so that unlit sides stay readable; the program's lights come on top.
scene.add(new THREE.HemisphereLight(0xffffff, 0x444444, 0.6));

const camera = new THREE.PerspectiveCamera(50, window.innerWidth / window.innerHeight, 0.01, 200);
camera.up.set(0, 0, 1);
camera.position.set(2.2, 1.6, 1.6);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0, 0, 0.7);
controls.update();

const gui = new GUI({ title: 'Controls', width: 320 });

const nodes = new Map();    // name -> { object, kind }
const widgets = new Map();  // id -> { kind, controller|folder, state }
const lineMaterials = new Set();
const stats = { posesApplied: 0, lastPosesAt: 0, messages: 0, connects: 0 };
let dark = true;
let socket = null;
let snapshotDone = false;
let posesHook = null;

function color3(c) { return new THREE.Color(c[0] / 255, c[1] / 255, c[2] / 255); }

function parentName(name) {
  const i = name.lastIndexOf('/');
  return i <= 0 ? null : name.slice(0, i);
}

function applyPose(object, pose) {
  object.quaternion.set(pose[1], pose[2], pose[3], pose[0]);
  object.position.set(pose[4], pose[5], pose[6]);
}

function material(props) {
  const opacity = props.opacity === undefined ? 1 : props.opacity;
  return new THREE.MeshStandardMaterial({
    color: color3(props.color), transparent: opacity < 1, opacity, roughness: 0.6, metalness: 0.1,
  });
}

function makeGrid(props) {
  const w = props.width, h = props.height, cell = props.cell_size;
  const pts = [];
  const nx = Math.max(1, Math.round(w / cell)), ny = Math.max(1, Math.round(h / cell));
  for (let i = 0; i <= nx; i++) { const x = -w / 2 + (i * w) / nx; pts.push(x, -h / 2, 0, x, h / 2, 0); }
  for (let j = 0; j <= ny; j++) { const y = -h / 2 + (j * h) / ny; pts.push(-w / 2, y, 0, w / 2, y, 0); }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(pts, 3));
  const grid = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x888888, transparent: true, opacity: 0.5 }));
  grid.userData.themed = true;
  return grid;
}

function makeFrame(props) {
  const group = new THREE.Group();
  const len = props.axes_length, r = props.axes_radius;
  const axes = [[new THREE.Vector3(1, 0, 0), 0xff0000], [new THREE.Vector3(0, 1, 0), 0x00ff00], [new THREE.Vector3(0, 0, 1), 0x0000ff]];
  for (const [dir, col] of axes) {
    const mesh = new THREE.Mesh(new THREE.CylinderGeometry(r, r, len, 12), new THREE.MeshStandardMaterial({ color: col }));
    mesh.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), dir);
    mesh.position.copy(dir.clone().multiplyScalar(len / 2));
    group.add(mesh);
  }
  return group;
}

function makeLines(props) {
  const geometry = new LineSegmentsGeometry();
  geometry.setPositions(props.points);
  const mat = new LineMaterial({ color: color3(props.color), linewidth: props.line_width, worldUnits: false });
  mat.resolution.set(window.innerWidth, window.innerHeight);
  lineMaterials.add(mat);
  const lines = new LineSegments2(geometry, mat);
  lines.computeLineDistances();
  return lines;
}

async function loadMesh(object, props) {
  try {
    const response = await fetch(props.asset);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const buffer = await response.arrayBuffer();
    const view = new DataView(buffer);
    const nv = view.getUint32(0, true), nt = view.getUint32(4, true);
    const positions = new Float32Array(buffer.slice(8, 8 + nv * 12));
    const indices = new Uint32Array(buffer.slice(8 + nv * 12, 8 + nv * 12 + nt * 12));
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setIndex(new THREE.BufferAttribute(indices, 1));
    geometry.computeVertexNormals();
    object.add(new THREE.Mesh(geometry, material(props)));
  } catch (e) {
    console.warn(`mesh ${props.asset}: ${e}`);
  }
}

function makeObject(kind, props) {
  switch (kind) {
    case 'grid': return makeGrid(props);
    case 'box': {
      const d = props.dimensions;
      return new THREE.Mesh(new THREE.BoxGeometry(d[0], d[1], d[2]), material(props));
    }
    case 'cylinder': {
      const geometry = new THREE.CylinderGeometry(props.radius, props.radius, props.length, 32);
      geometry.rotateX(Math.PI / 2);  // three's cylinders run along y, ours along z
      return new THREE.Mesh(geometry, material(props));
    }
    case 'sphere': return new THREE.Mesh(new THREE.SphereGeometry(props.radius, 24, 16), material(props));
    case 'mesh': { const group = new THREE.Group(); loadMesh(group, props); return group; }
    case 'point_light': {
      const light = new THREE.PointLight(color3(props.color), props.intensity, 0, 0);
      light.castShadow = !!props.cast_shadow;
      return light;
    }
    case 'frame': return makeFrame(props);
    case 'line_segments': return makeLines(props);
    default: return new THREE.Group();
  }
}

function disposeTree(object) {
  object.traverse((o) => {
    if (o.geometry) o.geometry.dispose();
    if (o.material) { lineMaterials.delete(o.material); o.material.dispose(); }
  });
}

function addNode(msg) {
  const object = makeObject(msg.kind, msg.props);
  object.name = msg.name;
  applyPose(object, msg.pose);
  const old = nodes.get(msg.name);
  if (old) {
    // The replacement keeps the nodes that hang below the old one.
    for (const child of [...old.object.children]) if (child.userData.node) object.add(child);
    old.object.removeFromParent();
    disposeTree(old.object);
  }
  object.userData.node = true;
  const parent = nodes.get(parentName(msg.name));
  (parent ? parent.object : scene).add(object);
  // Nodes that arrived before their parent move under it now.
  for (const [name, entry] of nodes) {
    if (parentName(name) === msg.name && entry.object.parent !== object) object.add(entry.object);
  }
  nodes.set(msg.name, { object, kind: msg.kind });
}

function removeNode(name) {
  const prefix = name + '/';
  for (const key of [...nodes.keys()]) {
    if (key === name || key.startsWith(prefix)) {
      const entry = nodes.get(key);
      entry.object.removeFromParent();
      disposeTree(entry.object);
      nodes.delete(key);
    }
  }
}

function applyPoses(list) {
  for (const p of list) {
    const entry = nodes.get(p[0]);
    if (!entry) continue;
    entry.object.quaternion.set(p[2], p[3], p[4], p[1]);
    entry.object.position.set(p[5], p[6], p[7]);
  }
  stats.posesApplied += 1;
  stats.lastPosesAt = performance.timeOrigin + performance.now();
  if (posesHook) posesHook(list, stats.lastPosesAt);
}

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
}

// lil-gui sets its colours on every folder, so the light theme is a stylesheet rule that outranks
// them, switched by a class on the panel's root.
const lightStyle = document.createElement('style');
lightStyle.textContent = `.lil-gui.tk-light, .tk-light .lil-gui {
  --background-color: #f6f6f6; --text-color: #3d3d3d; --title-background-color: #efefef;
  --title-text-color: #3d3d3d; --widget-color: #eaeaea; --hover-color: #f0f0f0;
  --focus-color: #fafafa; --number-color: #07aacf; --string-color: #8da300; }
.lil-gui.tk-light input[type=checkbox], .lil-gui.tk-light input[type=checkbox]:focus {
  box-shadow: inset 0 0 0 1px #8a8a8a; }`;
document.head.appendChild(lightStyle);

function applyTheme() {
  renderer.setClearColor(dark ? 0x1e1f22 : 0xf4f4f4);
  gui.domElement.classList.toggle('tk-light', !dark);
  for (const { object } of nodes.values()) {
    if (object.userData.themed) object.material.color.set(dark ? 0x888888 : 0x555555);
  }
}

function containerOf(parentId) {
  const parent = parentId ? widgets.get(parentId) : null;
  return parent && parent.folder ? parent.folder : gui;
}

function addWidget(msg) {
  if (widgets.has(msg.id)) removeWidget(msg.id);
  const container = containerOf(msg.parent);
  const props = msg.props || {};
  const entry = { kind: msg.kind, parent: msg.parent, label: msg.label };
  if (msg.kind === 'folder') {
    entry.folder = container.addFolder(msg.label);
    if (props.expanded === false) entry.folder.close();
  } else if (msg.kind === 'button') {
    entry.state = { click: () => send({ type: 'gui_click', id: msg.id }) };
    entry.controller = container.add(entry.state, 'click').name(msg.label);
  } else {
    entry.state = { v: msg.value };
    if (msg.kind === 'slider') {
      const lo = props.min, hi = props.max;
      entry.controller = lo < hi ? container.add(entry.state, 'v', lo, hi, props.step) : container.add(entry.state, 'v');
      if (!(lo < hi)) entry.controller.disable();
    } else if (msg.kind === 'number') {
      entry.controller = container.add(entry.state, 'v');
      if (props.min !== undefined) entry.controller.min(props.min);
      if (props.max !== undefined) entry.controller.max(props.max);
      if (props.step !== undefined) entry.controller.step(props.step);
    } else {
      entry.controller = container.add(entry.state, 'v');
    }
    entry.controller.name(msg.label);
    const report = (value) => send({ type: 'gui_value', id: msg.id, value });
    if (msg.kind === 'text') entry.controller.onFinishChange(report);
    else entry.controller.onChange(report);
  }
  const dom = (entry.folder || entry.controller).domElement;
  dom.dataset.widgetId = msg.id;
  widgets.set(msg.id, entry);
}

function removeWidget(id) {
  const entry = widgets.get(id);
  if (!entry) return;
  for (const [other, child] of [...widgets]) if (child.parent === id) removeWidget(other);
  (entry.folder || entry.controller).destroy();
  widgets.delete(id);
}

function setWidgetValue(id, value) {
  const entry = widgets.get(id);
  if (!entry || !entry.state || entry.kind === 'button') return;
  // Shown without onChange, so a value set by the program is not reported back.
  entry.state.v = value;
  entry.controller.updateDisplay();
}

function handle(msg) {
  stats.messages += 1;
  switch (msg.type) {
    case 'theme': dark = msg.dark; applyTheme(); break;
    case 'node': addNode(msg); if (msg.kind === 'grid') applyTheme(); break;
    case 'remove_node': removeNode(msg.name); break;
    case 'poses': applyPoses(msg.poses); break;
    case 'gui_add': addWidget(msg); break;
    case 'gui_remove': removeWidget(msg.id); break;
    case 'gui_value': setWidgetValue(msg.id, msg.value); break;
    case 'gui_values': for (const [id, value] of msg.values) setWidgetValue(id, value); break;
    case 'snapshot_end': snapshotDone = true; break;
    default: break;
  }
}

function clearAll() {
  for (const name of [...nodes.keys()]) removeNode(name);
  for (const id of [...widgets.keys()]) if (widgets.has(id)) removeWidget(id);
  snapshotDone = false;
}

// At its cap on sockets the server closes the socket that has spoken least lately; a page that only
// watches would never speak, so it says a word every KEEPALIVE_MS (the server counts speech in
// 100 ms slots).
const KEEPALIVE_MS = 100;
setInterval(() => send({ type: 'ping' }), KEEPALIVE_MS);

function connect() {
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
  socket = new WebSocket(url);
  socket.onopen = () => { stats.connects += 1; statusLine.textContent = 'connected'; send({ type: 'ping' }); };
  socket.onmessage = (event) => {
    let data;
    try { data = JSON.parse(event.data); } catch (e) { return; }
    // The server sends what it has queued for this page as one array of messages.
    if (Array.isArray(data)) for (const msg of data) handle(msg);
    else handle(data);
  };
  socket.onclose = () => {
    statusLine.textContent = 'disconnected, retrying...';
    clearAll();
    setTimeout(connect, 1000);
  };
}

window.addEventListener('resize', () => {
  camera.aspect = window.innerWidth / window.innerHeight;
  camera.updateProjectionMatrix();
  renderer.setSize(window.innerWidth, window.innerHeight);
  for (const m of lineMaterials) m.resolution.set(window.innerWidth, window.innerHeight);
});

function render() {
  controls.update();
  renderer.render(scene, camera);
  requestAnimationFrame(render);
}

// Read-only views for automated checks of the page.
window.tarvelkinViewer = {
  isReady: () => snapshotDone,
  nodeNames: () => [...nodes.keys()],
  nodeKind: (name) => (nodes.has(name) ? nodes.get(name).kind : null),
  worldPosition: (name) => {
    const entry = nodes.get(name);
    if (!entry) return null;
    entry.object.updateWorldMatrix(true, false);
    const p = new THREE.Vector3().setFromMatrixPosition(entry.object.matrixWorld);
    return [p.x, p.y, p.z];
  },
  folderTitles: () => gui.foldersRecursive().map((f) => f._title),
  widgets: () => [...widgets.entries()].map(([id, w]) => ({ id, kind: w.kind, label: w.label, parent: w.parent, value: w.state ? w.state.v : null })),
  // Acts as a user would: through the controller, so the page reports it like any edit.
  setWidget: (id, value) => { const w = widgets.get(id); if (w && w.controller) w.controller.setValue(value); },
  click: (id) => { const w = widgets.get(id); if (w && w.state && w.state.click) w.state.click(); },
  stats: () => ({ ...stats }),
  onPoses: (hook) => { posesHook = hook; },
  dark: () => dark,
};

connect();
render();
