postMessage(2);
