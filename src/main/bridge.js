// The page-bridge script, evaluated in every page on every load.
(function () {})();
