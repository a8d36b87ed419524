// Placeholder page script: shows that the shell's bridge is present.
const status = document.getElementById('placeholder-status');
if (status && window.__TARNVALE_IPC__) {
  status.dataset.bridge = 'ready';
}
