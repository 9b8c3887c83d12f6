#include "tools/devsim/view/view.h"

// Key codes as the keypad driver sends them: 1 to 9 the digits, 10 the digit 0, 18 and 34 delete,
// 17 and 35 confirm, 32 cancel, 225 the reboot key of the failure and countdown screens.
const char VIEW_PAGE[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>devsim view</title>
<style>
  body { margin: 0; padding: 16px; background: #1d2026; color: #d8dde6; font: 14px system-ui, sans-serif; }
  h1 { font-size: 16px; font-weight: 600; margin: 0 0 12px; }
  #status { font-weight: normal; color: #8a93a3; margin-left: 8px; }
  #status.live { color: #7fc97f; }
  .device { display: flex; gap: 24px; align-items: flex-start; }
  .bezel { background: #0b0c0f; padding: 14px; border-radius: 12px; box-shadow: 0 2px 8px #0008; }
  #panel { display: block; width: 272px; height: 480px; image-rendering: pixelated; background: #000; }
  .keypad { display: grid; grid-template-columns: repeat(3, 64px); gap: 8px; }
  .keypad button { height: 44px; border: 0; border-radius: 8px; background: #3a404c; color: #eef1f6;
                   font: 600 16px system-ui, sans-serif; cursor: pointer; }
  .keypad button:hover { background: #4a5262; }
  .keypad button:active { background: #5b6578; }
  .keypad button small { display: block; font-weight: normal; font-size: 10px; color: #9aa3b3; }
  .keypad .wide { grid-column: span 3; }
  .keypad .reboot { background: #8c2f2f; }
  .keypad .reboot:hover { background: #a33a3a; }
  #keynote { margin-top: 10px; min-height: 18px; color: #9aa3b3; max-width: 208px; }
  .logs { display: grid; grid-template-columns: repeat(3, 1fr); gap: 12px; margin-top: 16px; }
  .logs h2 { font-size: 13px; font-weight: 600; margin: 0 0 4px; color: #aab3c2; }
  .logs .wide { grid-column: span 3; }
  .logs .wide pre { height: 150px; }
  .logs pre { margin: 0; height: 110px; overflow: auto; background: #111318; padding: 6px 8px;
              border-radius: 6px; font: 12px ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; }
</style>
</head>
<body>
<h1>devsim view <span id="status">connecting</span></h1>
<div class="device">
  <div class="bezel"><img id="panel" alt="the panel" width="272" height="480"></div>
  <div>
    <div class="keypad">
      <button data-code="1">1<small>1</small></button>
      <button data-code="2">2<small>2</small></button>
      <button data-code="3">3<small>3</small></button>
      <button data-code="4">4<small>4</small></button>
      <button data-code="5">5<small>5</small></button>
      <button data-code="6">6<small>6</small></button>
      <button data-code="7">7<small>7</small></button>
      <button data-code="8">8<small>8</small></button>
      <button data-code="9">9<small>9</small></button>
      <button data-code="18">Del<small>18</small></button>
      <button data-code="10">0<small>10</small></button>
      <button data-code="34">Del<small>34</small></button>
      <button data-code="17">OK<small>17</small></button>
      <button data-code="32">Cancel<small>32</small></button>
      <button data-code="35">OK<small>35</small></button>
      <button class="wide reboot" data-code="225">Reboot<small>225</small></button>
    </div>
    <div id="keynote"></div>
  </div>
</div>
<div class="logs">
  <div class="wide"><h2>syslog</h2><pre id="log-syslog"></pre></div>
  <div><h2>IPC notices</h2><pre id="log-ipc"></pre></div>
  <div><h2>reboot requests</h2><pre id="log-reboot"></pre></div>
  <div><h2>flash requests</h2><pre id="log-flash"></pre></div>
</div>
<script>
"use strict";
const MAX_LINES = 200;
const panel = document.getElementById("panel");
const status = document.getElementById("status");
const keynote = document.getElementById("keynote");
const logs = {};
for (const name of ["syslog", "ipc", "reboot", "flash"])
  logs[name] = { pre: document.getElementById("log-" + name), lines: [] };

function show(name, lines) {
  const log = logs[name];
  log.lines.push(...lines);
  if (log.lines.length > MAX_LINES) log.lines.splice(0, log.lines.length - MAX_LINES);
  const atEnd = log.pre.scrollTop + log.pre.clientHeight >= log.pre.scrollHeight - 4;
  log.pre.textContent = log.lines.join("\n");
  if (atEnd) log.pre.scrollTop = log.pre.scrollHeight;
}

// Relative to the page's address, which holds the server's token: the server refuses requests without it.
const events = new EventSource("events");
events.onopen = () => { status.textContent = "live"; status.className = "live"; };
events.onerror = () => { status.textContent = "not connected; retrying"; status.className = ""; };
events.addEventListener("frame", (e) => { panel.src = "data:image/png;base64," + e.data; });
events.addEventListener("clear", (e) => { if (logs[e.data]) { logs[e.data].lines = []; show(e.data, []); } });
for (const name of Object.keys(logs))
  events.addEventListener(name, (e) => show(name, e.data.split("\n")));

async function press(code) {
  try {
    const answer = await fetch("key?code=" + code, { method: "POST" });
    keynote.textContent = answer.ok ? "key " + code + " pressed" : (await answer.text()).trim();
  } catch (err) {
    keynote.textContent = "the server does not answer";
  }
}
for (const button of document.querySelectorAll(".keypad button"))
  button.addEventListener("click", () => press(button.dataset.code));
</script>
</body>
</html>
)html";
