// The page's end of the bridge to Glasspane. Scripts of the page reach it as
// the global "glasspaneBridge":
//   glasspaneBridge.send(name, args)    a message to Glasspane; each argument
//                                       goes as a string, a 32-bit integer, a
//                                       boolean, or else as an empty position
//   glasspaneBridge.onMessage(fn)       fn(name, args) for each message from
//                                       Glasspane
// Messages sent before the channel is up wait for it, in order.
(function () {
    'use strict';
    if (window.glasspaneBridge)
        return;
    var queue = [];
    var channelObject = null;
    var listeners = [];

    function encode(value) {
        if (typeof value === 'string' || typeof value === 'boolean')
            return value;
        if (typeof value === 'number' && Number.isInteger(value) &&
            value >= -2147483648 && value <= 2147483647)
            return value;
        return null;
    }

    function send(name, args) {
        var list = [];
        if (Array.isArray(args)) {
            for (var i = 0; i < args.length; ++i)
                list.push(encode(args[i]));
        }
        var wire = JSON.stringify({name: String(name), args: list});
        if (channelObject)
            channelObject.postMessage(wire);
        else
            queue.push(wire);
    }

    function onMessage(listener) {
        if (typeof listener === 'function')
            listeners.push(listener);
    }

    Object.defineProperty(window, 'glasspaneBridge', {
        value: Object.freeze({send: send, onMessage: onMessage}),
        enumerable: false
    });

    if (typeof QWebChannel === 'undefined' || !window.qt || !window.qt.webChannelTransport)
        return;
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
        channelObject = channel.objects.glasspaneBridge;
        channelObject.message.connect(function (wire) {
            var message;
            try {
                message = JSON.parse(wire);
            } catch (e) {
                return;
            }
            for (var i = 0; i < listeners.length; ++i) {
                try {
                    listeners[i](message.name, message.args);
                } catch (e) {
                    // One listener's fault does not keep the message from the others.
                }
            }
        });
        while (queue.length)
            channelObject.postMessage(queue.shift());
        channelObject.pageReady();
    });
})();
