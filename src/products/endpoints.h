// The five endpoint handlers of the catalogue. Each checks its inputs in a fixed order, starts
// its own 5-second operation deadline just before its one database step, and writes exactly
// one response. None of them looks at the request method or logs anything.
#pragma once

#include "service/http.h"

namespace products {

// /create: the body's product under a fresh identifier; 201 and the stored product.
core::Task<> createProductHandler(service::ResponseWriter* w, service::Request* request);
// /products: every document of the collection in cursor order; 200 and the list (null if none).
core::Task<> getAllProductsHandler(service::ResponseWriter* w, service::Request* request);
// /get: the product with the `id`; 200 and the product, 404 on any failure to read it.
core::Task<> getProductHandler(service::ResponseWriter* w, service::Request* request);
// /update: the body's five fields (and non-zero identifier) under $set; 200 and the body's product.
core::Task<> updateProductHandler(service::ResponseWriter* w, service::Request* request);
// /delete: removes at most one product; 204 with no body, whether or not one was removed.
core::Task<> deleteProductHandler(service::ResponseWriter* w, service::Request* request);

}  // namespace products
