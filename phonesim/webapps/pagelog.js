// phonesim's web applications: each page tells the page log (/phonesim/pagelog)
// what it sees of the desktop program that shows it: the objects it was given
// and their members, the values it reads, the calls it makes and the signals
// it hears. Entries of one page load share "load" and are numbered by
// "sequence" (they reach the phone in any order).
var PageLog = (function () {
    "use strict";
    var page = document.documentElement.getAttribute("data-page") || "page";
    var load = String(Date.now()) + "-" + String(Math.random()).slice(2, 8);
    var sequence = 0;
    var candidates = ["qtWindow", "qtPage", "qtSettings", "qtBrowser",
                      "qtNotificationWindow", "qtReminderWindow"];

    function post(kind, details) {
        var entry = {page: page, kind: kind, load: load, sequence: ++sequence,
                     url: location.href};
        for (var key in details)
            entry[key] = details[key];
        var request = new XMLHttpRequest();
        request.open("POST", "/phonesim/pagelog", true);
        request.setRequestHeader("Content-Type", "application/json");
        request.send(JSON.stringify(entry));
    }

    function members(object) {
        var names = [];
        for (var name in object)
            names.push(name);
        return names.sort();
    }

    // The objects the page was given, each with its members.
    function describe() {
        var seen = {};
        for (var i = 0; i < candidates.length; ++i) {
            if (window[candidates[i]])
                seen[candidates[i]] = members(window[candidates[i]]);
        }
        post("objects", {objects: seen});
    }

    function read(object, property) {
        var value = null;
        var error;
        try {
            value = window[object][property];
        } catch (e) {
            error = String(e);
        }
        post("read", {object: object, property: property,
                      value: value === undefined ? null : value, error: error});
        return value;
    }

    function call(object, method, args) {
        var result = null;
        var error;
        args = args || [];
        try {
            result = window[object][method].apply(window[object], args);
        } catch (e) {
            error = String(e);
        }
        post("call", {object: object, method: method, args: args,
                      result: result === undefined ? null : result, error: error});
        return result;
    }

    // Records each emission of the signal, then passes its arguments to then.
    function listen(object, signal, then) {
        var target = window[object];
        if (!target || !target[signal] || !target[signal].connect)
            return;
        target[signal].connect(function () {
            var args = Array.prototype.slice.call(arguments);
            post("signal", {object: object, signal: signal, args: args});
            if (then)
                then.apply(null, args);
        });
    }

    // Runs once the document is there: the load entry, the objects, then ready.
    function start(ready) {
        function go() {
            post("load", {title: document.title,
                          colour: getComputedStyle(document.body).backgroundColor});
            describe();
            if (ready)
                ready();
        }
        if (document.readyState === "loading")
            document.addEventListener("DOMContentLoaded", go);
        else
            go();
    }

    // The functions of a pop-up page for its window object: openItem(url,
    // hide), showParts([ids]) (shows those of the parts, hides the others and
    // asks for the height) and showPopup().
    function popup(object, parts) {
        window.openItem = function (url, hide) {
            call(object, "itemClicked", [url, hide]);
        };
        window.showParts = function (ids) {
            parts.forEach(function (id) {
                document.getElementById(id).style.display = ids.indexOf(id) >= 0 ? "block" : "none";
            });
            void document.body.offsetHeight; // laid out before the window measures it
            call(object, "requestHeight");
        };
        window.showPopup = function () {
            call(object, "show");
        };
    }

    return {post: post, describe: describe, read: read, call: call, listen: listen,
            start: start, popup: popup};
})();
