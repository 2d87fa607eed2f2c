// Shows the bridge's state; the browser tests drive window.ZarnoBridge themselves.
window.ZarnoBridge.ready.then(function (name) {
  document.getElementById('status').textContent = 'ready: ' + name;
});
