// Times our JSON reader and writer against RapidJSON on the same texts (a typical product and
// a 1,000-product list), the identifier generator and the stored form's round trip, then
// prints each of ours as a ratio of its RapidJSON reference from the same run.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "products/json_reader.h"
#include "products/json_writer.h"
#include "products/object_id.h"
#include "products/stored_form.h"

namespace {

using products::Product;

// Every value comes from the caller's generator in a set order, so one seed gives the same
// products each time; an added or reordered draw changes the products that follow.
Product typicalProduct(std::mt19937_64& random) {
  Product product;
  for (auto& byte : product.id.bytes) byte = static_cast<std::uint8_t>(random());
  // The model number has one to four digits, so products differ in JSON length and the list can't
  // be cut at a fixed stride.
  product.name = "Stainless Steel Electric Kettle 1.7 L, model " + std::to_string(random() % 10000);
  product.brand = "Acme Home & Kitchen";
  // The price is in whole cents from 0 to 999.99: a draw ending in 12345 gives 123.45.
  product.price = static_cast<double>(random() % 100000) / 100;
  product.description =
      "Boils 1.7 litres in under four minutes; concealed element, limescale filter, "
      "automatic switch-off and boil-dry protection. Cordless 360\xC2\xB0 base with cord "
      "storage. Caf\xC3\xA9-style brushed finish. Dimensions 22 \xC3\x97 16 \xC3\x97 24 cm.";
  product.stock = static_cast<std::int64_t>(random() % 5000);
  return product;
}

// The views in listItems point into listText's own buffer, so listText must not change once they
// are made, and a copy of this struct would still view the original's text.
struct Texts {
  Product product;
  std::string productText;
  products::ProductList list;
  std::string listText;
  std::vector<std::string_view> listItems;  // each product's object inside listText
};

// The first caller builds the texts and later ones share them. The benchmarks call this before
// their timed loop, which keeps the building out of the figures.
const Texts& texts() {
  static const Texts built = [] {
    Texts t;
    // The fixed seed makes the texts the same from run to run, so figures of separate runs can be
    // compared.
    std::mt19937_64 random(1);
    t.product = typicalProduct(random);
    products::appendJSON(t.productText, t.product);
    // The list must be given an empty value first, since the push_back below goes through its
    // arrow operator.
    t.list.emplace();
    for (int i = 0; i < 1000; ++i) t.list->push_back(typicalProduct(random));
    products::appendJSON(t.listText, t.list);
    // Offset 1 skips the opening bracket. Writing each product again gives its length, and one
    // more skips the comma: a first object of 400 bytes covers offsets 1 to 400 and the next
    // starts at 402. This holds only while the list writer emits each object just as the single
    // writer does, with a lone comma between them.
    std::size_t start = 1;
    for (const Product& product : *t.list) {
      std::string one;
      products::appendJSON(one, product);
      t.listItems.emplace_back(t.listText.data() + start, one.size());
      start += one.size() + 1;
    }
    return t;
  }();
  return built;
}

// RapidJSON's reading of the same text into the same record, as our reader does it.
bool rapidRead(const rapidjson::Value& value, Product& product) {
  // Only a value that isn't an object is refused. An unknown key, or a known one with an unfitting
  // type, is passed over and leaves the field as it was; of repeated fitting keys the last one
  // wins.
  if (!value.IsObject()) return false;
  for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
    const std::string_view key(member->name.GetString(), member->name.GetStringLength());
    const rapidjson::Value& v = member->value;
    if (key == "id" && v.IsString() && v.GetStringLength() == 24) {
      if (auto id = products::parseObjectId(std::string_view(v.GetString(), 24))) product.id = *id;
    } else if (key == "name" && v.IsString()) {
      product.name.assign(v.GetString(), v.GetStringLength());
    } else if (key == "brand" && v.IsString()) {
      product.brand.assign(v.GetString(), v.GetStringLength());
    } else if (key == "price" && v.IsNumber()) {
      // GetDouble also converts integers, so a price written as 20 is read as 20.0.
      product.price = v.GetDouble();
    } else if (key == "description" && v.IsString()) {
      product.description.assign(v.GetString(), v.GetStringLength());
    } else if (key == "stock" && v.IsInt64()) {
      product.stock = v.GetInt64();
    }
  }
  return true;
}

// The literal numbers are the key lengths and must be kept in step with the names. Passing lengths
// saves the writer from measuring strings and keeps values with embedded zeros whole.
void rapidWrite(rapidjson::Writer<rapidjson::StringBuffer>& writer, const Product& product) {
  const std::string id = products::formatObjectId(product.id);
  writer.StartObject();
  writer.Key("id", 2);
  writer.String(id.data(), 24);
  writer.Key("name", 4);
  writer.String(product.name.data(), static_cast<rapidjson::SizeType>(product.name.size()));
  writer.Key("brand", 5);
  writer.String(product.brand.data(), static_cast<rapidjson::SizeType>(product.brand.size()));
  writer.Key("price", 5);
  writer.Double(product.price);
  writer.Key("description", 11);
  writer.String(product.description.data(),
                static_cast<rapidjson::SizeType>(product.description.size()));
  writer.Key("stock", 5);
  writer.Int64(product.stock);
  writer.EndObject();
}

// A new Product in each pass puts its string allocations and their release into the time, as in
// the RapidJSON counterpart; DoNotOptimize stops the compiler from dropping work whose result goes
// unused.
void ReadProduct_Ours(benchmark::State& state) {
  const std::string& text = texts().productText;
  for (auto _ : state) {
    Product product;
    benchmark::DoNotOptimize(products::readProductJSON(text, product));
    benchmark::DoNotOptimize(product);
  }
  // The byte count turns into the throughput column: 1,000 passes over a 500-byte text count as
  // 500,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The time covers building the document tree, copying its fields into the record and freeing both.
void ReadProduct_RapidJSON(benchmark::State& state) {
  const std::string& text = texts().productText;
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    Product product;
    benchmark::DoNotOptimize(rapidRead(document, product));
    benchmark::DoNotOptimize(product);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Each object is read through its ready-made view, so the loop itself never looks for brackets or
// commas.
void ReadList_Ours(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    std::vector<Product> list(t.listItems.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      benchmark::DoNotOptimize(products::readProductJSON(t.listItems[i], list[i]));
    }
    benchmark::DoNotOptimize(list.data());
  }
  // The whole list text is counted, as in the RapidJSON counterpart, so that both throughputs rest
  // on the same number of bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.listText.size()));
}

void ReadList_RapidJSON(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(t.listText.data(), t.listText.size());
    std::vector<Product> list(document.Size());
    for (rapidjson::SizeType i = 0; i < document.Size(); ++i) rapidRead(document[i], list[i]);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.listText.size()));
}

// The output string starts empty in each pass, so its growth is part of the time.
void WriteProduct_Ours(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(products::appendJSON(out, t.product));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.productText.size()));
}

void WriteProduct_RapidJSON(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    rapidWrite(writer, t.product);
    // The copy lets both sides end with a std::string of their own, and its cost counts.
    std::string out(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.productText.size()));
}

void WriteList_Ours(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(products::appendJSON(out, t.list));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.listText.size()));
}

// The writer puts the commas between elements itself, so rapidWrite needn't know whether it writes
// a lone product or one of many.
void WriteList_RapidJSON(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    for (const Product& product : *t.list) rapidWrite(writer, product);
    writer.EndArray();
    std::string out(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.listText.size()));
}

void GenerateObjectId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(products::generateObjectId());
}

// One pass covers encoding, decoding and the release of the document and the record.
void BsonRoundTrip(benchmark::State& state) {
  const Product& product = texts().product;
  for (auto _ : state) {
    const products::BsonDocument document = products::productToBSON(product);
    Product back;
    benchmark::DoNotOptimize(products::productFromBSON(*document, back));
    benchmark::DoNotOptimize(back);
  }
}

// The function names become the run names that main looks up as text. After a rename without a
// matching change there, the lookup gives -1 and the line is left out of the summary.
BENCHMARK(ReadProduct_Ours);
BENCHMARK(ReadProduct_RapidJSON);
BENCHMARK(ReadList_Ours);
BENCHMARK(ReadList_RapidJSON);
BENCHMARK(WriteProduct_Ours);
BENCHMARK(WriteProduct_RapidJSON);
BENCHMARK(WriteList_Ours);
BENCHMARK(WriteList_RapidJSON);
BENCHMARK(GenerateObjectId);
BENCHMARK(BsonRoundTrip);

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The figures are noted first and the runs then passed on to the base class, which prints the
  // usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions the median stands for the benchmark, else its one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.str();
      // Single runs overwrite one another until a median arrives: after 2.1, 2.0 and 2.4 the
      // median 2.1 is kept, and its entry in medians_ stops later single runs from replacing it.
      if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name))) {
        // CPU time: the machine is shared, and wall time counts the waits for a core too.
        nanoseconds_[name] = run.GetAdjustedCPUTime();  // in the run's time unit
        units_[name] = run.time_unit;
        if (median) medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The multiplier is units per second, so 2.5 ms becomes 2.5 * 1e9 / 1e3 = 2,500,000 ns. The
  // answer is -1 for a name that was never reported, such as one filtered out.
  double nanoseconds(const std::string& name) const {
    const auto found = nanoseconds_.find(name);
    if (found == nanoseconds_.end()) return -1;
    return found->second * 1e9 / benchmark::GetTimeUnitMultiplier(units_.at(name));
  }

 private:
  // Both maps are filled together under the run name, so a name found here is also in units_,
  // which tells the unit of the value.
  std::map<std::string, double> nanoseconds_;
  std::map<std::string, benchmark::TimeUnit> units_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The generator must be ready before GenerateObjectId runs; a result that tests true ends the
  // program.
  if (products::initObjectIdGenerator()) return 1;
  // This takes the benchmark library's own flags, such as --benchmark_filter, out of argv.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nCPU time per operation; ours as a share of RapidJSON's on the same text (below 1.00: ours "
      "is faster)\n");
  for (const char* pair : {"ReadProduct", "ReadList", "WriteProduct", "WriteList"}) {
    const double ours = reporter.nanoseconds(std::string(pair) + "_Ours");
    const double rapid = reporter.nanoseconds(std::string(pair) + "_RapidJSON");
    // A pair is printed only when both halves ran, which also rules out a division by zero. With
    // 800 ns for ours and 1600 ns for RapidJSON the ratio is 0.50.
    if (ours > 0 && rapid > 0) {
      std::printf("  %-13s ours %10.0f ns  RapidJSON %10.0f ns  ratio %.2f\n", pair, ours, rapid,
                  ours / rapid);
    }
  }
  const double id = reporter.nanoseconds("GenerateObjectId");
  if (id > 0) std::printf("  generateObjectId %.1f ns per identifier (goal: under 50 ns)\n", id);
  const double bson = reporter.nanoseconds("BsonRoundTrip");
  if (bson > 0) std::printf("  stored form round trip %.0f ns per product\n", bson);
  benchmark::Shutdown();
  return 0;
}
