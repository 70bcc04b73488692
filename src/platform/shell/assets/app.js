// A placeholder front end: it shows that the back end answers through the bridge,
// lists the events it receives, and previews a project file named by a deep link of
// the form pelko://file/<project id>/<path> (pages in a frame, anything else as an
// image).
(() => {
  const { invoke, listenAll } = window.__TAVLIN__;
  const $ = (id) => document.getElementById(id);

  const log = (message) => invoke("plugin:log|log", { level: 3, message: "front end: " + message }).catch(() => {});

  function preview(url) {
    const match = /^pelko:\/\/file\/([^/?#]+)\/([^?#]+)$/i.exec(url);
    if (!match) return;
    const source = `pelko-file://localhost/${match[1]}/${match[2]}`;
    if (/\.html?$/i.test(match[2])) {
      const frame = $("page");
      frame.onload = () => log(`frame loaded ${source}`);
      frame.hidden = false;
      frame.src = source;
      return;
    }
    const image = $("preview");
    // Loaded as a cross-origin request, so a file answer must name this origin.
    image.crossOrigin = "anonymous";
    image.onload = () => {
      $("preview-caption").textContent = source;
      log(`image loaded ${source} ${image.naturalWidth}x${image.naturalHeight}`);
    };
    image.onerror = () => log(`image failed ${source}`);
    $("preview-frame").hidden = false;
    image.src = source;
  }

  listenAll((event, payload) => {
    const item = document.createElement("li");
    item.textContent = `${event} ${JSON.stringify(payload)}`;
    $("events").prepend(item);
    log(`event ${event} ${JSON.stringify(payload)}`);
    if (event === "deep-link://new-url" && Array.isArray(payload)) payload.forEach(preview);
  });

  invoke("greet", { name: "Tavlin" })
    .then((greeting) => {
      $("status").textContent = "The back end answers.";
      $("greeting").textContent = greeting;
      log(`greet answered ${JSON.stringify(greeting)}`);
    })
    .catch((error) => {
      $("status").textContent = `The back end refused: ${error}`;
      log(`greet failed ${JSON.stringify(error)}`);
    });

  invoke("plugin:deep-link|get_current")
    .then((urls) => (urls || []).forEach(preview))
    .catch(() => {});
})();
