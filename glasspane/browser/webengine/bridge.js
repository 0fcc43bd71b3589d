// The page's end of the bridge to Glasspane. Scripts of the page reach it as
// the global "glasspaneBridge":
//   glasspaneBridge.send(name, args)    a message to Glasspane; each argument
//                                       goes as a string, a 32-bit integer, a
//                                       boolean, or else as an empty position
//   glasspaneBridge.onMessage(fn)       fn(name, args) for each message from
//                                       Glasspane
//   glasspaneBridge.broadcast(name, args)
//                                       fn(name, args) in every frame of the
//                                       page that shares the main frame's
//                                       origin, this one included; nothing
//                                       goes to Glasspane
// Messages sent before the channel is up wait for it, in order.
//
// Only the main frame has the channel. A sub-frame of the main frame's origin
// reaches it through the main frame (postMessage, addressed to that origin
// and checked against it on arrival), and receives through it what Glasspane
// sends; frames of other origins have no bridge at all.
(function () {
    'use strict';
    if (window.glasspaneBridge)
        return;
    var RELAY = 'glasspaneBridgeRelay';
    var isMainFrame = window === window.top;
    var origin = window.origin;
    var canRelay = typeof origin === 'string' && origin !== 'null';
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var isArray = Array.isArray;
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

    function wireOf(name, args) {
        var list = [];
        if (isArray(args)) {
            for (var i = 0; i < args.length; ++i)
                list.push(encode(args[i]));
        }
        return stringify({name: String(name), args: list});
    }

    function deliver(wire) {
        var message;
        try {
            message = parse(wire);
        } catch (e) {
            return;
        }
        if (!message || typeof message.name !== 'string' || !isArray(message.args))
            return;
        var current = listeners.slice();
        for (var i = 0; i < current.length; ++i) {
            try {
                current[i](message.name, message.args);
            } catch (e) {
                // One listener's fault does not keep the message from the others.
            }
        }
    }

    // Every frame below the main frame, however deep; frames of another
    // origin are passed through, and postMessage's address leaves them out.
    function subFrames(of, into) {
        var count = 0;
        try {
            count = of.length;
        } catch (e) {
            return into;
        }
        for (var i = 0; i < count; ++i) {
            var frame = of[i];
            if (!frame)
                continue;
            into.push(frame);
            subFrames(frame, into);
        }
        return into;
    }

    // In the main frame: this frame's listeners, then every sub-frame of this origin.
    function deliverEverywhere(wire) {
        deliver(wire);
        if (!canRelay)
            return;
        var frames = subFrames(window, []);
        var packet = {};
        packet[RELAY] = 'down';
        packet.wire = wire;
        for (var i = 0; i < frames.length; ++i) {
            try {
                frames[i].postMessage(packet, origin);
            } catch (e) {
                // A frame removed meanwhile.
            }
        }
    }

    function toChannel(wire) {
        if (channelObject)
            channelObject.postMessage(wire);
        else
            queue.push(wire);
    }

    function toMainFrame(kind, wire) {
        if (!canRelay)
            return;
        var packet = {};
        packet[RELAY] = kind;
        packet.wire = wire;
        try {
            window.top.postMessage(packet, origin);
        } catch (e) {
            // The main frame is gone.
        }
    }

    function send(name, args) {
        var wire = wireOf(name, args);
        if (isMainFrame)
            toChannel(wire);
        else
            toMainFrame('up', wire);
    }

    function broadcast(name, args) {
        var wire = wireOf(name, args);
        if (isMainFrame)
            deliverEverywhere(wire);
        else
            toMainFrame('local', wire);
    }

    function onMessage(listener) {
        if (typeof listener === 'function')
            listeners.push(listener);
    }

    Object.defineProperty(window, 'glasspaneBridge', {
        value: Object.freeze({send: send, onMessage: onMessage, broadcast: broadcast}),
        enumerable: false
    });

    if (canRelay) {
        window.addEventListener('message', function (event) {
            var data = event.data;
            if (event.origin !== origin || !data || typeof data !== 'object' ||
                typeof data.wire !== 'string')
                return;
            var kind = data[RELAY];
            if (isMainFrame && event.source !== window) {
                if (kind === 'up')
                    toChannel(data.wire);
                else if (kind === 'local')
                    deliverEverywhere(data.wire);
            } else if (!isMainFrame && kind === 'down' && event.source === window.top) {
                deliver(data.wire);
            }
        });
    }

    if (!isMainFrame || typeof QWebChannel === 'undefined' || !window.qt ||
        !window.qt.webChannelTransport)
        return;
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
        channelObject = channel.objects.glasspaneBridge;
        channelObject.message.connect(deliverEverywhere);
        while (queue.length)
            channelObject.postMessage(queue.shift());
        channelObject.pageReady();
    });
})();
