// The page-call deliverer of the script API object, in a real web view: batches run in the order the
// shell sent them however they arrive (a batch whose evaluation failed goes again later), a batch that
// comes twice runs once, an empty batch stands in for one given up, and every promise job of a call has
// run before the next call.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::embedded {
// The script text injected into every page; SetUp fills in its secret and label placeholders
// before injecting it.
std::string_view shell_api_js();
}

namespace {

// Written into the script at the "@SECRET@" placeholder; the page's first toviDocument message and
// every toviRan message start with it.
constexpr std::string_view secret = "0123456789abcdef0123456789abcdef";

// jsc_value_to_string returns a newly allocated C string that the caller frees with g_free, so the
// text is copied before it is freed.
std::string message_text(WebKitJavascriptResult* result) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string copy(text);
    g_free(text);
    return copy;
}

class Deliverer : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check fails without a display; the assertion then ends SetUp, and the test body
        // is skipped and reported failed.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
        content_ = webkit_user_content_manager_new();
        std::string source(tovi::embedded::shell_api_js());
        replace(source, "\"@SECRET@\"", "\"" + std::string(secret) + "\"");
        replace(source, "\"@LABEL@\"", "\"main\"");
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        // The "tovi" channel can answer the page, while toviDocument and toviRan are one-way
        // reports that the fixture records in started_ and ran_.
        webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tovi", nullptr);
        webkit_user_content_manager_register_script_message_handler(content_, "toviDocument");
        webkit_user_content_manager_register_script_message_handler(content_, "toviRan");
        // The unary plus turns each capture-free lambda into a plain function pointer for
        // G_CALLBACK; the fixture comes back as the user-data argument.
        g_signal_connect(content_, "script-message-received::toviDocument", G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
            static_cast<Deliverer*>(self)->started_.push_back(message_text(r));
        }), this);
        g_signal_connect(content_, "script-message-received::toviRan", G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
            static_cast<Deliverer*>(self)->ran_.push_back(message_text(r));
        }), this);
        // g_object_ref_sink takes the floating reference, so the single unref in TearDown frees
        // the view.
        view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_user_content_manager(content_)));
        // f records its argument, then queues two chained promise jobs, and only the second
        // records 'job x'; so `got` shows whether every job of one call ran before the next call.
        webkit_web_view_load_html(view_,
                                  "<script>var got = [];"
                                  "function f(x) { got.push(x); Promise.resolve().then(function () {"
                                  "  return null; }).then(function () { got.push('job ' + x); }); }</script>",
                                  "http://localhost/");
        // The first toviDocument message is the secret, a space, then the document's token, which
        // every batch must carry.
        ASSERT_TRUE(wait_for([&] { return !started_.empty(); }));
        const auto space = started_.front().find(' ');
        ASSERT_EQ(started_.front().substr(0, space), secret);
        token_ = started_.front().substr(space + 1);
    }
    void TearDown() override {
        if (view_) g_object_unref(view_);
        if (content_) g_object_unref(content_);
    }

    // Only the first occurrence is replaced; if the placeholder is absent, find gives npos and
    // std::string::replace throws std::out_of_range.
    static void replace(std::string& text, std::string_view from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
    }
    // Turns the default main context without blocking, so signals and async callbacks get to run;
    // it gives up after 20 seconds.
    static bool wait_for(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }
    // The script's value as JSON text.
    std::string evaluate(const std::string& script) {
        // The answer lives in this frame, and wait_for keeps the frame alive until the callback
        // has set done.
        struct Answer { bool done = false; std::string text; } answer;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* to = static_cast<Answer*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    char* json = jsc_value_to_json(value, 0);
                    // A value with no JSON form gives a null pointer, and the text is then
                    // "undefined".
                    to->text = json ? json : "undefined";
                    g_free(json);
                    g_object_unref(value);
                } else {
                    to->text = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                to->done = true;
            }, &answer);
        EXPECT_TRUE(wait_for([&] { return answer.done; }));
        return answer.text;
    }
    // Builds __tovi_calls__([token, number, previous, name, argument, ...]); calls starts with a
    // comma, so batch(3, 2, "") gives [token,3,2], a batch with no calls.
    std::string batch(int number, int previous, const std::string& calls) {
        return "__tovi_calls__([\"" + token_ + "\"," + std::to_string(number) + "," + std::to_string(previous) + calls + "])";
    }

    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<std::string> started_, ran_;
    std::string token_;
};

TEST_F(Deliverer, RunsBatchesInTheOrderSentOnceEachWithEveryPromiseJobBetweenCalls) {
    // A batch that does not carry the document's token is refused and evaluates to false.
    EXPECT_EQ(evaluate("__tovi_calls__([\"not the token\",1,0,\"f\",0])"), "false");
    // Batch 2 comes before batch 1, whose first evaluation failed; batch 1 then comes twice.
    EXPECT_EQ(evaluate(batch(2, 1, ",\"f\",2,\"f\",3")), "true");
    EXPECT_EQ(evaluate(batch(1, 0, ",\"f\",1")), "true");
    EXPECT_EQ(evaluate(batch(1, 0, ",\"f\",1")), "true");
    // Batch 3 was given up: an empty one stands in for it, after batch 4 has come.
    EXPECT_EQ(evaluate(batch(4, 3, ",\"f\",4")), "true");
    EXPECT_EQ(evaluate(batch(3, 2, "")), "true");
    const std::string last = std::string(secret) + " 4";
    // Waits for the report of batch 4, the last batch sent, before `got` is read.
    ASSERT_TRUE(wait_for([&] { return !ran_.empty() && ran_.back() == last; }));
    EXPECT_EQ(evaluate("got"), "[1,\"job 1\",2,\"job 2\",3,\"job 3\",4,\"job 4\"]");
    const std::vector<std::string> ran = {std::string(secret) + " 1", std::string(secret) + " 2", last};
    // One report for each batch that ran calls: batch 1 only once although it came twice, batch 2,
    // and batch 4, but none for the empty batch 3.
    EXPECT_EQ(ran_, ran);
}

}  // namespace
